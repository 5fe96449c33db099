#include "GameProxy/FBCObjectEx/CFBCThread.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000u;

std::uint64_t PeriodNs(int fps) { return kNsPerSecond / static_cast<std::uint64_t>(fps); }

}  // namespace

CFBCThread::CFBCThread(const FrameClock& clock, PacerTiming timing)
    : PacerThreadBase(clock, "CFBCThread"), timing_(timing) {}

CFBCThread::~CFBCThread() { Stop(); }

SleepEnd CFBCThread::AwaitPicture(std::uint64_t period_start, std::uint64_t period, const StopToken& token) {
  if (timing_ == PacerTiming::kAtPeriodStart || pictures_.Raised()) return SleepEnd::kInterrupted;
  return clock_.SleepUntilInterrupted(period_start + period, token, pictures_);
}

void CFBCThread::RunSleepLoop(const StopToken& token) {
  int fps = GetFps();
  std::uint64_t period = PeriodNs(fps);
  // The start of the frame period whose call comes next.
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
    const SleepEnd awaited = AwaitPicture(deadline, period, token);
    if (awaited == SleepEnd::kStopped) return;
    // Woken for a request: it is answered at the top, between two calls.
    if (awaited == SleepEnd::kInterrupted && !pictures_.Raised() && timing_ == PacerTiming::kAtPicture) continue;
    // A picture arriving from here on is one for the next call.
    pictures_.Take();
    statistics_.BeforeCall(clock_.NowMs());
    const std::uint64_t call_start = clock_.NowNs();
    CallBack();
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
