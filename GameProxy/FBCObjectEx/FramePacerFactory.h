#pragma once
// The pacer of an encoder channel: the optimised one when the proxy
// configuration's optimised-pacing switch is 1, the normal one otherwise,
// calling at the start of each frame period or timed to new pictures.
#include <cstdint>
#include <memory>

#include "GameProxy/FBCObjectEx/CFBCBaseThread.h"
#include "GameProxy/FBCObjectEx/CFBCThread.h"

namespace Zephorama::GAMESERVER {

std::unique_ptr<CFBCBaseThread> MakeFramePacer(std::int32_t optimised_pacing, std::uint32_t channel,
                                               PacerTiming timing = PacerTiming::kAtPeriodStart);

}  // namespace Zephorama::GAMESERVER
