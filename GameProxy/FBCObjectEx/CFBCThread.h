#pragma once
// The normal pacer: keeps a deadline on a monotonic nanosecond clock and
// sleeps until the next frame time. A late call skips the missed frame
// times, so a slow callback lowers the rate instead of causing bursts.
#include "GameProxy/FBCObjectEx/PacerThreadBase.h"

namespace Zephorama::GAMESERVER {

class CFBCThread : public PacerThreadBase {
 public:
  explicit CFBCThread(const FrameClock& clock = MonotonicFrameClock::Instance());
  ~CFBCThread() override;

 private:
  void RunSleepLoop(const StopToken& token) override;
};

}  // namespace Zephorama::GAMESERVER
