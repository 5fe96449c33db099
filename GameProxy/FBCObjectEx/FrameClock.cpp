#include "GameProxy/FBCObjectEx/FrameClock.h"

#include <chrono>
#include <thread>

namespace Zephorama::GAMESERVER {

const MonotonicFrameClock& MonotonicFrameClock::Instance() {
  static const MonotonicFrameClock clock;
  return clock;
}

std::uint64_t MonotonicFrameClock::NowNs() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool MonotonicFrameClock::SleepUntil(std::uint64_t target_ns, const StopToken& token) const {
  std::uint64_t now = NowNs();
  if (now < target_ns) {
    const std::uint64_t whole_ms = (target_ns - now) / 1000000u;
    if (whole_ms > 1 && token.WaitFor(std::chrono::milliseconds(whole_ms - 1))) return true;
  }
  while (NowNs() < target_ns) std::this_thread::yield();
  return token.StopRequested();
}

bool VirtualFrameClock::SleepUntil(std::uint64_t target_ns, const StopToken& token) const {
  std::uint64_t now = now_ns_.load();
  while (now < target_ns && !now_ns_.compare_exchange_weak(now, target_ns)) {
  }
  return token.StopRequested();
}

}  // namespace Zephorama::GAMESERVER
