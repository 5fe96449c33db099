#pragma once
// Bounded polling: the one way a test waits for another thread or process.
#include <chrono>
#include <thread>

namespace zeb_test {

// Checks `condition` every few milliseconds until it holds or `limit`
// passes; at the deadline, its last result.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zeb_test
