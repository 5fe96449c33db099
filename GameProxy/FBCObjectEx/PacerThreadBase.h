#pragma once
// What both pacers share: the start of the pacing thread, the acknowledged
// pause and resume hand-shakes, the statistics, the refusal of frame rates
// below 1, the timer-driven loop, the sleep-driven loop's answers to the
// requests and the cooperative stop. A pacer adds what a period of its
// sleep-driven loop waits for and calls. A derived destructor must call Stop() first, so that
// its loop has ended before its members go.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "GameProxy/FBCObjectEx/CFBCBaseThread.h"
#include "GameProxy/FBCObjectEx/FrameClock.h"
#include "GameProxy/FBCObjectEx/PacerStatistics.h"
#include "common/StoppableWorker.h"

namespace Zephorama::GAMESERVER {

class PacerThreadBase : public CFBCBaseThread {
 public:
  static constexpr int kInitialFps = 60;

  ~PacerThreadBase() override;
  PacerThreadBase(const PacerThreadBase&) = delete;
  PacerThreadBase& operator=(const PacerThreadBase&) = delete;

  int SetFps(int fps) override;
  int GetFps() override { return fps_.load(std::memory_order_relaxed); }
  int Start(void* context, Callback callback) override;
  int StartSleepMode(void* context, Callback callback) override;
  int Resume() override;
  int Pause() override;
  int IsRunning() override { return running_.load() ? 1 : 0; }
  int GetStats(FrameStats* out) override { return statistics_.Take(out); }
  void Release() override { delete this; }
  void NotifyPicture() override { pictures_.Raise(); }

 protected:
  enum class Signal { kNone, kQuit, kPause, kResume };
  // Whether the sleep-driven loop goes on after a step of the pacer's.
  enum class LoopStep { kNext, kEnd };

  PacerThreadBase(const FrameClock& clock, const char* log_name);

  // The next request, acknowledged; waits for one when `parked`.
  Signal NextSignal(bool parked);
  void CallBack() { callback_(context_); }
  // Asks the loop to end and joins it; logs a stop that overruns its wait.
  void Stop();

  const FrameClock& clock_;
  PacerStatistics statistics_;
  // Raised for every new picture; a loop that calls for pictures takes it.
  SleepInterrupt pictures_;

 private:
  enum class Loop { kTimer, kSleep };

  // Sets the sleep-driven loop up on its thread, before its first request.
  virtual LoopStep BeginSleepLoop() { return LoopStep::kNext; }
  // One period of the sleep-driven loop while it runs: waits as the pacer
  // paces and calls back. The loop answers the requests between two steps.
  virtual LoopStep SleepStep(const StopToken& token) = 0;
  // Wakes a loop that waits for something else than a request.
  virtual void WakeLoop() {}

  int StartLoop(Loop loop, void* context, Callback callback);
  void Body(Loop loop, const StopToken& token);
  void RunTimerLoop(const StopToken& token);
  void RunSleepLoop(const StopToken& token);
  // Hands a request to the loop and waits for its acknowledgement.
  bool Request(bool PacerThreadBase::*request, bool PacerThreadBase::*ack, std::unique_lock<std::mutex>& guard);

  const char* const log_name_;
  std::atomic<int> fps_{kInitialFps};
  Callback callback_ = nullptr;
  void* context_ = nullptr;
  std::atomic<bool> running_{false};

  // Requests to the loop and its acknowledgements, each consumed once.
  std::mutex signal_lock_;
  std::condition_variable signal_wake_;  // waited on with signal_lock_
  bool started_ = false;                 // guarded by signal_lock_
  bool finished_ = false;                // guarded by signal_lock_
  bool quit_ = false;                    // guarded by signal_lock_
  bool pause_request_ = false;           // guarded by signal_lock_
  bool resume_request_ = false;          // guarded by signal_lock_
  bool pause_ack_ = false;               // guarded by signal_lock_
  bool resume_ack_ = false;              // guarded by signal_lock_

  StoppableWorker worker_;
};

}  // namespace Zephorama::GAMESERVER
