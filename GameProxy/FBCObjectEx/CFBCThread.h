#pragma once
// The normal pacer: keeps a deadline on a monotonic nanosecond clock and
// calls once per frame period. A late call skips the missed frame times, so
// a slow callback lowers the rate instead of causing bursts.
//
// When the call is timed to pictures, the call of a period waits for a new
// picture and comes as soon as one is there; a period without one ends with
// a call on the last picture. The periods, and so the rate, stay those of the
// frame rate; only the moment of the call within its period moves, which
// takes up to a period of waiting out of the time between a picture and its
// encoding.
#include "GameProxy/FBCObjectEx/PacerThreadBase.h"

namespace Zephorama::GAMESERVER {

enum class PacerTiming { kAtPeriodStart, kAtPicture };

class CFBCThread : public PacerThreadBase {
 public:
  explicit CFBCThread(const FrameClock& clock = MonotonicFrameClock::Instance(),
                      PacerTiming timing = PacerTiming::kAtPeriodStart);
  ~CFBCThread() override;

 private:
  LoopStep BeginSleepLoop() override;
  LoopStep SleepStep(const StopToken& token) override;
  void WakeLoop() override { pictures_.Wake(); }
  // Waits within the period starting at `period_start` for a new picture;
  // kReached when the period ended without one.
  SleepEnd AwaitPicture(std::uint64_t period_start, std::uint64_t period, const StopToken& token);

  const PacerTiming timing_;
  // The sleep-driven loop's: the rate it paces at, its period, and the start
  // of the frame period whose call comes next.
  int loop_fps_ = 0;
  std::uint64_t period_ = 0;
  std::uint64_t deadline_ = 0;
};

}  // namespace Zephorama::GAMESERVER
