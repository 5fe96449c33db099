#include "GameProxy/FBCObjectEx/CFBCThread.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000u;

std::uint64_t PeriodNs(int fps) { return kNsPerSecond / static_cast<std::uint64_t>(fps); }

}  // namespace

CFBCThread::CFBCThread(const FrameClock& clock) : PacerThreadBase(clock, "CFBCThread") {}

CFBCThread::~CFBCThread() { Stop(); }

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
