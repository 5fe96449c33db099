#pragma once
// The pacer of an encoder channel: the optimised one when the proxy
// configuration's optimised-pacing switch is 1, the normal one otherwise.
#include <cstdint>
#include <memory>

#include "GameProxy/FBCObjectEx/CFBCBaseThread.h"

namespace Zephorama::GAMESERVER {

std::unique_ptr<CFBCBaseThread> MakeFramePacer(std::int32_t optimised_pacing, std::uint32_t channel);

}  // namespace Zephorama::GAMESERVER
