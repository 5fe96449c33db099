#pragma once
// The normal pacer: keeps a deadline on a monotonic nanosecond clock and
// sleeps until the next frame time. A late call skips the missed frame
// times, so a slow callback lowers the rate instead of causing bursts.
// Stopped cooperatively and joined by the destructor.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "GameProxy/FBCObjectEx/CFBCBaseThread.h"
#include "GameProxy/FBCObjectEx/FrameClock.h"
#include "GameProxy/FBCObjectEx/PacerStatistics.h"
#include "common/StoppableWorker.h"

namespace Zephorama::GAMESERVER {

class CFBCThread : public CFBCBaseThread {
 public:
  static constexpr int kInitialFps = 60;

  explicit CFBCThread(const FrameClock& clock = MonotonicFrameClock::Instance());
  ~CFBCThread() override;

  CFBCThread(const CFBCThread&) = delete;
  CFBCThread& operator=(const CFBCThread&) = delete;

  int SetFps(int fps) override;
  int GetFps() override { return fps_.load(std::memory_order_relaxed); }
  int Start(void* context, Callback callback) override;
  int StartSleepMode(void* context, Callback callback) override;
  int Resume() override;
  int Pause() override;
  int IsRunning() override { return running_.load() ? 1 : 0; }
  int GetStats(FrameStats* out) override { return statistics_.Take(out); }
  void Release() override { delete this; }

 private:
  enum class Signal { kNone, kQuit, kPause, kResume };

  void Body(const StopToken& token);
  void RunSleepLoop(const StopToken& token);
  // The next request; waits for one when `parked`.
  Signal NextSignal(bool parked);
  void Stop();

  const FrameClock& clock_;
  std::atomic<int> fps_{kInitialFps};
  Callback callback_ = nullptr;
  void* context_ = nullptr;
  std::atomic<bool> running_{false};

  // Requests to the loop and its acknowledgements, each consumed once.
  std::mutex signal_lock_;
  std::condition_variable signal_wake_;
  bool started_ = false;
  bool finished_ = false;
  bool quit_ = false;
  bool pause_request_ = false;
  bool resume_request_ = false;
  bool pause_ack_ = false;
  bool resume_ack_ = false;

  PacerStatistics statistics_;
  StoppableWorker worker_;
};

}  // namespace Zephorama::GAMESERVER
