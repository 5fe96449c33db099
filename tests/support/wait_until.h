#pragma once
// Bounded polling: the one way a test waits for another thread or process.
#include <chrono>
#include <thread>

namespace zeb_test {

// How long a test waits for something that is bound to happen (a server up,
// a frame through, a thread or process ended). A wait that succeeds returns
// as soon as its condition holds, so the bound only has to be generous: a
// loaded two-core machine or a sanitizer's slowdown stretches every step
// many times over. Waits that expect nothing to happen pass their own short
// window instead.
inline constexpr std::chrono::seconds kPatience{30};
// The same for starting a server or helper process (python3, Xvfb,
// PulseAudio), which a crowded machine delays most.
inline constexpr std::chrono::seconds kStartPatience{60};

// Checks `condition` every few milliseconds until it holds or `limit`
// passes; at the deadline, its last result.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zeb_test
