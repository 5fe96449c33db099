#pragma once
// Levels of the runtime log lines written by the core.

namespace Zephorama::GAMESERVER::corelog {

constexpr int kInfo = 2;
constexpr int kWarning = 3;
constexpr int kError = 4;
constexpr int kFatal = 5;

}  // namespace Zephorama::GAMESERVER::corelog
