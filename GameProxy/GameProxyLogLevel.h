#pragma once
// Levels of the runtime log lines written by the game side.

namespace Zephorama::GAMESERVER::proxylog {

constexpr int kInfo = 2;
constexpr int kWarning = 3;
constexpr int kError = 4;

}  // namespace Zephorama::GAMESERVER::proxylog
