/*
 * Paces the callback on a fixed grid of frame periods. BeginSleepLoop sets the grid's start, and
 * each SleepStep waits for a picture if so timed, calls, sleeps out the period and moves deadline_
 * on.
 */
#include "GameProxy/FBCObjectEx/CFBCThread.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000u;

// Needs fps of at least 1, or it divides by zero; 60 gives 16,666,666 ns.
std::uint64_t PeriodNs(int fps) { return kNsPerSecond / static_cast<std::uint64_t>(fps); }

}  // namespace

CFBCThread::CFBCThread(const FrameClock& clock, PacerTiming timing)
    : PacerThreadBase(clock, "CFBCThread"), timing_(timing) {}

CFBCThread::~CFBCThread() { Stop(); }

SleepEnd CFBCThread::AwaitPicture(std::uint64_t period_start, std::uint64_t period, const StopToken& token) {
  // Returning kInterrupted without a wait means "call now" here; SleepStep tells it from a request
  // by the timing and the raised picture.
  if (timing_ == PacerTiming::kAtPeriodStart || pictures_.Raised()) return SleepEnd::kInterrupted;
  return clock_.SleepUntilInterrupted(period_start + period, token, pictures_);
}

PacerThreadBase::LoopStep CFBCThread::BeginSleepLoop() {
  loop_fps_ = GetFps();
  period_ = PeriodNs(loop_fps_);
  deadline_ = clock_.NowNs();
  return LoopStep::kNext;
}

PacerThreadBase::LoopStep CFBCThread::SleepStep(const StopToken& token) {
  if (GetFps() != loop_fps_) {
    loop_fps_ = GetFps();
    period_ = PeriodNs(loop_fps_);
  }
  const SleepEnd awaited = AwaitPicture(deadline_, period_, token);
  if (awaited == SleepEnd::kStopped) return LoopStep::kEnd;
  // Woken for a request: it is answered between two calls.
  if (awaited == SleepEnd::kInterrupted && !pictures_.Raised() && timing_ == PacerTiming::kAtPicture) {
    return LoopStep::kNext;
  }
  // A picture arriving from here on is one for the next call.
  pictures_.Take();
  statistics_.BeforeCall(clock_.NowMs());
  const std::uint64_t call_start = clock_.NowNs();
  CallBack();
  const float elapsed_ms = static_cast<float>(clock_.NowNs() - call_start) / 1e6f;

  const std::uint64_t target = deadline_ + period_;
  const std::uint64_t now = clock_.NowNs();
  if (now < target) {
    if (clock_.SleepUntil(target, token)) return LoopStep::kEnd;
    deadline_ = target;
  } else {
    // Whole periods only, so the grid is kept: with period 10, deadline 100 and now 137, 37 / 10 *
    // 10 = 30 moves it to 130.
    deadline_ += (now - deadline_) / period_ * period_;  // missed frame times are skipped
  }
  statistics_.AfterCall(elapsed_ms, clock_.NowMs());
  return LoopStep::kNext;
}

}  // namespace Zephorama::GAMESERVER
