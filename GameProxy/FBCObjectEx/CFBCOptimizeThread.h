#pragma once
// The optimised pacer: it does not pace by the frame rate. It calls the
// callback when the process-wide "Capture Success" event is set or when the
// process's tick timer ticks; the timer aims at about 60 calls per second
// measured over the last 51 calls. The rate set with SetFps changes nothing
// in its timing.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "GameProxy/FBCObjectEx/CFBCTickTimer.h"
#include "GameProxy/FBCObjectEx/PacerThreadBase.h"
#include "platform/media/sync_event.h"

namespace Zephorama::GAMESERVER {

class CFBCOptimizeThread : public PacerThreadBase {
 public:
  static constexpr const char* kCaptureSuccessEvent = "Capture Success";
  static constexpr std::size_t kWindowSize = 51;

  explicit CFBCOptimizeThread(const FrameClock& clock = MonotonicFrameClock::Instance());
  ~CFBCOptimizeThread() override;

  // The tick timer's wait in ms for a window of call times (ms, oldest first).
  static std::uint32_t TickWaitMs(const std::deque<std::uint32_t>& window);

 private:
  LoopStep BeginSleepLoop() override;
  LoopStep SleepStep(const StopToken& token) override;
  void WakeLoop() override { request_.Set(); }
  std::uint32_t CurrentTickWaitMs();
  void RecordCallTime();

  std::shared_ptr<platform::SyncEvent> capture_success_;
  platform::SyncEvent tick_{platform::EventReset::kAuto};
  platform::SyncEvent frame_start_{platform::EventReset::kAuto};
  // Set with every request, so that a loop waiting for a frame notices it.
  platform::SyncEvent request_{platform::EventReset::kAuto};
  std::mutex window_lock_;
  std::deque<std::uint32_t> window_;  // guarded by window_lock_
  std::unique_ptr<CFBCTickTimer> tick_timer_;
};

}  // namespace Zephorama::GAMESERVER
