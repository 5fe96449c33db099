/*
 * Runs the callback on whichever comes first, a captured frame or a timer tick. BeginSleepLoop
 * claims the timer, and each SleepStep waits, calls and records the time in window_. The timer
 * asks for its next wait through CurrentTickWaitMs, so the recorded calls steer the later ticks.
 */
#include "GameProxy/FBCObjectEx/CFBCOptimizeThread.h"

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/media/named_event_registry.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::uint32_t kWaitWhileUnmeasured = 17;
constexpr std::uint32_t kTargetCallsPerSecond = 60;
// Above this span the window shows fewer than 60 calls a second.
constexpr std::uint32_t kSlowSpanMs = CFBCOptimizeThread::kWindowSize * 18;

}  // namespace

CFBCOptimizeThread::CFBCOptimizeThread(const FrameClock& clock)
    : PacerThreadBase(clock, "CFBCOptimizeThread"),
      capture_success_(platform::NamedEventRegistry::Instance().Open(kCaptureSuccessEvent, platform::EventReset::kAuto)) {}

CFBCOptimizeThread::~CFBCOptimizeThread() {
  // The loop must end first, since it uses this class's events and overrides; the timer follows
  // because its callback reads window_ through this object.
  Stop();
  tick_timer_.reset();
}

std::uint32_t CFBCOptimizeThread::TickWaitMs(const std::deque<std::uint32_t>& window) {
  if (window.size() < kWindowSize) return kWaitWhileUnmeasured;
  // Unsigned subtraction stays right when the 32-bit millisecond count wraps between the two
  // times.
  const std::uint32_t span = window.back() - window.front();
  // Also keeps 1000 - span below from wrapping: the largest span let through is 51 * 18 = 918,
  // giving 82 / 9 = 9 ms. A span of 850 gives 150 / 9 = 16 ms.
  if (span > kSlowSpanMs) return kWaitWhileUnmeasured;
  // The rest of the second shared among the calls still missing to 60.
  return (1000 - span) / (kTargetCallsPerSecond - static_cast<std::uint32_t>(kWindowSize));
}

std::uint32_t CFBCOptimizeThread::CurrentTickWaitMs() {
  std::lock_guard<std::mutex> guard(window_lock_);
  return TickWaitMs(window_);
}

void CFBCOptimizeThread::RecordCallTime() {
  std::lock_guard<std::mutex> guard(window_lock_);
  window_.push_back(static_cast<std::uint32_t>(clock_.NowMs()));
  while (window_.size() > kWindowSize) window_.pop_front();
}

PacerThreadBase::LoopStep CFBCOptimizeThread::BeginSleepLoop() {
  if (tick_timer_) return LoopStep::kNext;
  CFBCTickTimer::Claim claim = CFBCTickTimer::ClaimFor(frame_start_, tick_, [this] { return CurrentTickWaitMs(); });
  if (claim.result == CFBCTickTimer::ClaimResult::kFailed) {
    ZEB_LOG(loglevel::kError) << "[CFBCOptimizeThread] the tick timer did not start; no frames are paced";
    return LoopStep::kEnd;
  }
  tick_timer_ = std::move(claim.timer);
  return LoopStep::kNext;
}

PacerThreadBase::LoopStep CFBCOptimizeThread::SleepStep(const StopToken& /*token*/) {
  // Must match the position of request_ in the WaitAny list below.
  constexpr std::size_t kRequest = 2;
  statistics_.BeforeCall(clock_.NowMs());
  const std::uint64_t wait_start = clock_.NowNs();
  const std::optional<std::size_t> woken =
      platform::SyncEvent::WaitAny({capture_success_.get(), &tick_, &request_}, std::nullopt);
  if (woken == kRequest) return LoopStep::kNext;  // answered between two calls
  frame_start_.Set();
  CallBack();
  RecordCallTime();
  // The time of a call here includes its wait for the frame.
  statistics_.AfterCall(static_cast<float>(clock_.NowNs() - wait_start) / 1e6f, clock_.NowMs());
  return LoopStep::kNext;
}

}  // namespace Zephorama::GAMESERVER
