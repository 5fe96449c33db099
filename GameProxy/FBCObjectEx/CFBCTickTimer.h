#pragma once
// The process's one tick timer for the optimised pacer: it sets the pacer's
// tick event whenever no frame has started for the pacer's current wait
// plus 1 ms; every frame start restarts the wait. Only one pacer at a time
// is served; when it lets go of the timer, the next pacer may take it.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/StoppableWorker.h"
#include "platform/media/sync_event.h"

namespace Zephorama::GAMESERVER {

class CFBCTickTimer {
 public:
  // The wait in ms before the next tick, asked after every frame start and tick.
  using WaitFunction = std::function<std::uint32_t()>;

  enum class ClaimResult { kClaimed, kTakenByAnother, kFailed };
  struct Claim {
    ClaimResult result = ClaimResult::kFailed;
    std::unique_ptr<CFBCTickTimer> timer;  // set when claimed
  };

  // Starts the timer for one pacer unless it already serves another.
  static Claim ClaimFor(platform::SyncEvent& frame_start, platform::SyncEvent& tick, WaitFunction wait_ms);

  // Stops and joins the timer thread and frees the process's timer.
  ~CFBCTickTimer();
  CFBCTickTimer(const CFBCTickTimer&) = delete;
  CFBCTickTimer& operator=(const CFBCTickTimer&) = delete;

 private:
  CFBCTickTimer(platform::SyncEvent& frame_start, platform::SyncEvent& tick, WaitFunction wait_ms);
  void Run();

  platform::SyncEvent& frame_start_;
  platform::SyncEvent& tick_;
  const WaitFunction wait_ms_;
  platform::SyncEvent stop_{platform::EventReset::kManual};
  StoppableWorker worker_;
};

}  // namespace Zephorama::GAMESERVER
