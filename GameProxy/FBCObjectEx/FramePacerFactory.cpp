/*
 * Picks and constructs one channel's pacer, logs the choice with the channel number and hands
 * ownership to the caller, without starting it.
 */
#include "GameProxy/FBCObjectEx/FramePacerFactory.h"

#include "GameProxy/FBCObjectEx/CFBCOptimizeThread.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

std::unique_ptr<CFBCBaseThread> MakeFramePacer(std::int32_t optimised_pacing, std::uint32_t channel,
                                               PacerTiming timing) {
  if (optimised_pacing == 1) {
    ZEB_LOG(loglevel::kInfo) << "[Encoder][" << channel << "] Start optimize encode";
    return std::make_unique<CFBCOptimizeThread>();
  }
  ZEB_LOG(loglevel::kInfo) << "[Encoder][" << channel << "] Start normal encode";
  // Only this pacer is given `timing`; with the switch at 1 the argument is ignored.
  return std::make_unique<CFBCThread>(MonotonicFrameClock::Instance(), timing);
}

}  // namespace Zephorama::GAMESERVER
