/*
 * Paces a callback on a worker thread, with start, pause, resume and stop driven from other
 * threads. Callers set request flags under signal_lock_ and wait; the loop takes them in
 * NextSignal between steps, acknowledges them and notifies signal_wake_. A successful start leaves
 * the thread waiting in Body until the first Resume. Pause and Resume return 1 once acknowledged
 * or when already in that state, and finished_ frees their wait if the loop has ended.
 */
#include "GameProxy/FBCObjectEx/PacerThreadBase.h"

#include <chrono>

#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr auto kStartWait = std::chrono::milliseconds(5000);
constexpr auto kStopWait = std::chrono::milliseconds(2000);
// The timer-driven loop counts in clock ticks of one nanosecond.
constexpr std::int64_t kTicksPerSecond = 1000000000;
constexpr std::int64_t kTicksPerMs = kTicksPerSecond / 1000;

}  // namespace

PacerThreadBase::PacerThreadBase(const FrameClock& clock, const char* log_name)
    : clock_(clock), log_name_(log_name) {}

PacerThreadBase::~PacerThreadBase() { Stop(); }

int PacerThreadBase::SetFps(int fps) {
  if (fps < 1) {
    ZEB_LOG(loglevel::kWarning) << "[" << log_name_ << "::SetFps] refused frame rate " << fps;
    return 0;
  }
  fps_.store(fps, std::memory_order_relaxed);
  return 1;
}

int PacerThreadBase::Start(void* context, Callback callback) { return StartLoop(Loop::kTimer, context, callback); }

int PacerThreadBase::StartSleepMode(void* context, Callback callback) {
  return StartLoop(Loop::kSleep, context, callback);
}

int PacerThreadBase::StartLoop(Loop loop, void* context, Callback callback) {
  // A positive rate is required because RunTimerLoop divides by it; SetFps keeps it positive
  // afterwards.
  if (GetFps() <= 0 || callback == nullptr || context == nullptr) return 0;
  if (worker_.Started()) return 0;
  callback_ = callback;
  context_ = context;
  {
    // Reset before the worker exists, so that Body cannot have its started_ wiped or see a request
    // from an earlier run.
    std::lock_guard<std::mutex> guard(signal_lock_);
    started_ = finished_ = quit_ = false;
    pause_request_ = resume_request_ = pause_ack_ = resume_ack_ = false;
  }
  if (worker_.Start([this, loop](const StopToken& token) { Body(loop, token); }) !=
      StoppableWorker::StartResult::kStarted) {
    return 0;
  }
  std::unique_lock<std::mutex> guard(signal_lock_);
  if (!signal_wake_.wait_for(guard, kStartWait, [this] { return started_; })) {
    // Stop locks signal_lock_ itself, so it must be free here.
    guard.unlock();
    ZEB_LOG(loglevel::kError) << "[" << log_name_ << "] the pacing thread did not start";
    Stop();
    return 0;
  }
  return 1;
}

// Needs signal_lock_ held; the wait releases it so that the loop can answer. The callback of a
// running loop must not call Pause, since its thread would wait for its own answer.
bool PacerThreadBase::Request(bool PacerThreadBase::*request, bool PacerThreadBase::*ack,
                              std::unique_lock<std::mutex>& guard) {
  this->*ack = false;
  this->*request = true;
  signal_wake_.notify_all();
  WakeLoop();
  signal_wake_.wait(guard, [this, ack] { return this->*ack || finished_; });
  if (!(this->*ack)) return false;
  this->*ack = false;
  return true;
}

int PacerThreadBase::Resume() {
  std::unique_lock<std::mutex> guard(signal_lock_);
  if (!worker_.Started() || finished_) return 0;
  // Time spent paused would otherwise count in the open window and lower its frame rate.
  statistics_.RestartWindow();
  if (running_.load()) return 1;
  if (!Request(&PacerThreadBase::resume_request_, &PacerThreadBase::resume_ack_, guard)) return 0;
  running_.store(true);
  return 1;
}

int PacerThreadBase::Pause() {
  std::unique_lock<std::mutex> guard(signal_lock_);
  if (!running_.load()) return 1;
  if (!Request(&PacerThreadBase::pause_request_, &PacerThreadBase::pause_ack_, guard)) return 0;
  running_.store(false);
  return 1;
}

void PacerThreadBase::Stop() {
  if (!worker_.Started()) return;
  std::unique_lock<std::mutex> guard(signal_lock_);
  quit_ = true;
  signal_wake_.notify_all();
  WakeLoop();
  if (!signal_wake_.wait_for(guard, kStopWait, [this] { return finished_; })) {
    ZEB_LOG(loglevel::kWarning) << "[" << log_name_ << "] the pacing thread did not end within "
                                << kStopWait.count() << " ms; waiting for it";
  }
  // Body needs signal_lock_ to set finished_, so holding it while worker_.Stop waits would block
  // both threads.
  guard.unlock();
  worker_.Stop();
  running_.store(false);
}

void PacerThreadBase::Body(Loop loop, const StopToken& token) {
  {
    std::unique_lock<std::mutex> guard(signal_lock_);
    started_ = true;
    signal_wake_.notify_all();
    // A started pacer calls nothing until its first resume.
    signal_wake_.wait(guard, [this] { return quit_ || resume_request_; });
  }
  // Takes and acknowledges the resume that ended the wait, which lets Resume return; quit wins
  // when both are set.
  if (NextSignal(false) != Signal::kQuit) {
    if (loop == Loop::kTimer) {
      RunTimerLoop(token);
    } else {
      RunSleepLoop(token);
    }
  }
  std::lock_guard<std::mutex> guard(signal_lock_);
  finished_ = true;
  signal_wake_.notify_all();
}

PacerThreadBase::Signal PacerThreadBase::NextSignal(bool parked) {
  std::unique_lock<std::mutex> guard(signal_lock_);
  if (parked) signal_wake_.wait(guard, [this] { return quit_ || pause_request_ || resume_request_; });
  if (quit_) return Signal::kQuit;
  if (pause_request_) {
    pause_request_ = false;
    pause_ack_ = true;
    signal_wake_.notify_all();
    return Signal::kPause;
  }
  if (resume_request_) {
    resume_request_ = false;
    resume_ack_ = true;
    signal_wake_.notify_all();
    return Signal::kResume;
  }
  return Signal::kNone;
}

// A paused loop waits for the next request, and quits at once when asked.
void PacerThreadBase::RunSleepLoop(const StopToken& token) {
  if (BeginSleepLoop() == LoopStep::kEnd) return;
  bool parked = false;
  for (;;) {
    const Signal signal = NextSignal(parked);
    if (signal == Signal::kQuit) return;
    if (signal == Signal::kPause) {
      parked = true;
      continue;
    }
    // Reached after a resume, or with no signal while running; a parked NextSignal does not return
    // kNone.
    parked = false;
    if (SleepStep(token) == LoopStep::kEnd) return;
  }
}

// Sleeps whole milliseconds between calls and carries the parts of a
// millisecond (and the rest of the frame-rate division) over in an
// accumulator, which adds them back once they make up more than a
// millisecond. A late call resets the accumulator instead of catching up.
void PacerThreadBase::RunTimerLoop(const StopToken& token) {
  int fps = GetFps();
  std::int64_t ticks_per_frame = kTicksPerSecond / fps;
  std::int64_t rest_per_frame = kTicksPerSecond % fps;
  std::int64_t leftover = 0;
  std::int64_t wait = 0;
  for (;;) {
    Signal signal = NextSignal(false);
    while (signal == Signal::kPause) {
      signal = NextSignal(true);
      if (signal == Signal::kResume) leftover = wait = 0;
    }
    if (signal == Signal::kQuit) return;
    if (GetFps() != fps) {
      fps = GetFps();
      ticks_per_frame = kTicksPerSecond / fps;
      rest_per_frame = kTicksPerSecond % fps;
      leftover = wait = 0;
    }

    const std::uint64_t frame_start = clock_.NowNs();
    statistics_.BeforeCall(frame_start / kTicksPerMs);
    CallBack();
    const auto spent = static_cast<std::int64_t>(clock_.NowNs() - frame_start);
    statistics_.AfterCall(static_cast<float>(spent / 1000) / 1000.0f, clock_.NowMs());

    // The call's own time comes off the period: at 60 fps, 16,666,666 ns less a call of 3,200,000
    // leaves 13,466,666.
    wait = ticks_per_frame - spent;
    leftover += rest_per_frame;
    const std::int64_t carried_ms = leftover / kTicksPerMs;
    // The division drops fractions, so repayment starts at two whole milliseconds: a leftover of
    // 1,866,864 ns stays, while 2,333,570 adds 2 ms to the wait and leaves 333,570.
    if (carried_ms > 1) {
      wait += carried_ms * kTicksPerMs;
      leftover -= carried_ms * kTicksPerMs;
    }
    std::int64_t wait_ms = wait / kTicksPerMs;
    // A 20,000,000 ns call at 60 fps overruns its period: the next call follows without a pause
    // and the leftover is dropped.
    if (wait < 0) {
      wait_ms = 0;
      wait = leftover = 0;
    }
    // A wait of 13,466,666 ns becomes a 13 ms sleep, with 466,666 ns added to the leftover.
    const std::int64_t part_of_ms = wait % kTicksPerMs;
    leftover += part_of_ms;
    wait -= part_of_ms;

    const std::uint64_t sleep_start = clock_.NowNs();
    // True means the token asked for a stop; quit_ alone is noticed by NextSignal once this sleep
    // is over.
    if (clock_.SleepUntil(sleep_start + static_cast<std::uint64_t>(wait_ms * kTicksPerMs), token)) return;
    // Oversleeping lowers the leftover: 13,060,000 ns slept for a wait of 13,000,000 takes 60,000
    // off.
    leftover += wait - static_cast<std::int64_t>(clock_.NowNs() - sleep_start);
  }
}

}  // namespace Zephorama::GAMESERVER
