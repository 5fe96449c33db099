#include "GameProxy/FBCObjectEx/CFBCThread.h"

#include <chrono>

#include "GameProxy/FBCObjectEx/MediaLogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr auto kStartWait = std::chrono::milliseconds(5000);
constexpr auto kStopWait = std::chrono::milliseconds(2000);
constexpr std::uint64_t kNsPerSecond = 1000000000u;

std::uint64_t PeriodNs(int fps) { return kNsPerSecond / static_cast<std::uint64_t>(fps); }

}  // namespace

CFBCThread::CFBCThread(const FrameClock& clock) : clock_(clock) {}

CFBCThread::~CFBCThread() { Stop(); }

int CFBCThread::SetFps(int fps) {
  if (fps < 1) {
    ZEB_LOG(medialog::kWarning) << "[CFBCThread::SetFps] refused frame rate " << fps;
    return 0;
  }
  fps_.store(fps, std::memory_order_relaxed);
  return 1;
}

int CFBCThread::Start(void* /*context*/, Callback /*callback*/) {
  // Nothing in this system paces by timer; the sleep-driven loop is the one.
  ZEB_LOG(medialog::kError) << "[CFBCThread::Start] the timer-driven loop is not offered";
  return 0;
}

int CFBCThread::StartSleepMode(void* context, Callback callback) {
  if (GetFps() <= 0 || callback == nullptr || context == nullptr) return 0;
  if (worker_.Started()) return 0;
  callback_ = callback;
  context_ = context;
  {
    std::lock_guard<std::mutex> guard(signal_lock_);
    started_ = finished_ = quit_ = false;
    pause_request_ = resume_request_ = pause_ack_ = resume_ack_ = false;
  }
  if (worker_.Start([this](const StopToken& token) { Body(token); }) != StoppableWorker::StartResult::kStarted) {
    return 0;
  }
  std::unique_lock<std::mutex> guard(signal_lock_);
  if (!signal_wake_.wait_for(guard, kStartWait, [this] { return started_; })) {
    guard.unlock();
    ZEB_LOG(medialog::kError) << "[CFBCThread::StartSleepMode] the pacing thread did not start";
    Stop();
    return 0;
  }
  return 1;
}

int CFBCThread::Resume() {
  std::unique_lock<std::mutex> guard(signal_lock_);
  if (!worker_.Started() || finished_) return 0;
  statistics_.RestartWindow();
  if (running_.load()) return 1;
  resume_ack_ = false;
  resume_request_ = true;
  signal_wake_.notify_all();
  signal_wake_.wait(guard, [this] { return resume_ack_ || finished_; });
  if (!resume_ack_) return 0;
  resume_ack_ = false;
  running_.store(true);
  return 1;
}

int CFBCThread::Pause() {
  std::unique_lock<std::mutex> guard(signal_lock_);
  if (!running_.load()) return 1;
  pause_ack_ = false;
  pause_request_ = true;
  signal_wake_.notify_all();
  signal_wake_.wait(guard, [this] { return pause_ack_ || finished_; });
  if (!pause_ack_) return 0;
  pause_ack_ = false;
  running_.store(false);
  return 1;
}

void CFBCThread::Stop() {
  if (!worker_.Started()) return;
  std::unique_lock<std::mutex> guard(signal_lock_);
  quit_ = true;
  signal_wake_.notify_all();
  if (!signal_wake_.wait_for(guard, kStopWait, [this] { return finished_; })) {
    ZEB_LOG(medialog::kWarning) << "[CFBCThread] the pacing thread did not end within "
                                << kStopWait.count() << " ms; waiting for it";
  }
  guard.unlock();
  worker_.Stop();
  running_.store(false);
}

void CFBCThread::Body(const StopToken& token) {
  {
    std::unique_lock<std::mutex> guard(signal_lock_);
    started_ = true;
    signal_wake_.notify_all();
    // A started pacer calls nothing until its first resume.
    signal_wake_.wait(guard, [this] { return quit_ || resume_request_; });
  }
  if (NextSignal(false) != Signal::kQuit) RunSleepLoop(token);
  std::lock_guard<std::mutex> guard(signal_lock_);
  finished_ = true;
  signal_wake_.notify_all();
}

CFBCThread::Signal CFBCThread::NextSignal(bool parked) {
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

void CFBCThread::RunSleepLoop(const StopToken& token) {
  int fps = GetFps();
  std::uint64_t period = PeriodNs(fps);
  std::uint64_t deadline = clock_.NowNs();
  bool parked = false;
  for (;;) {
    const Signal signal = NextSignal(parked);
    if (signal == Signal::kQuit) return;
    if (signal == Signal::kPause) {
      parked = true;
      continue;
    }
    parked = false;
    if (GetFps() != fps) {
      fps = GetFps();
      period = PeriodNs(fps);
    }
    statistics_.BeforeCall(clock_.NowMs());
    const std::uint64_t call_start = clock_.NowNs();
    callback_(context_);
    const float elapsed_ms = static_cast<float>(clock_.NowNs() - call_start) / 1e6f;

    const std::uint64_t target = deadline + period;
    const std::uint64_t now = clock_.NowNs();
    if (now < target) {
      if (clock_.SleepUntil(target, token)) return;
      deadline = target;
    } else {
      deadline += (now - deadline) / period * period;  // missed frame times are skipped
    }
    statistics_.AfterCall(elapsed_ms, clock_.NowMs());
  }
}

}  // namespace Zephorama::GAMESERVER
