#pragma once
// Levels of the runtime log lines written by the audio code.

namespace Zephorama::GAMESERVER::audiolog {

constexpr int kInfo = 2;
constexpr int kWarning = 3;
constexpr int kError = 4;

}  // namespace Zephorama::GAMESERVER::audiolog
