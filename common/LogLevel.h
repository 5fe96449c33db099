#pragma once
// Levels of the runtime log lines, the same for every folder: the runtime
// log's own numbering (2 info, 3 warning, 4 error, 5 fatal).

namespace Zephorama::GAMESERVER::loglevel {

constexpr int kInfo = 2;
constexpr int kWarning = 3;
constexpr int kError = 4;
constexpr int kFatal = 5;

}  // namespace Zephorama::GAMESERVER::loglevel
