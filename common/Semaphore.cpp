/*
 * Keeps a count under a mutex and lets waiters sleep until it is positive.
 */
#include "common/Semaphore.h"

namespace Zephorama::GAMESERVER {

Semaphore::Semaphore(std::int32_t initial_count) : count_(initial_count) {}

void Semaphore::Post() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
  }
  wake_up_.notify_one();
}

void Semaphore::Wait() {
  std::unique_lock<std::mutex> guard(mutex_);
  // The count is tested before sleeping and after each wake-up, so an earlier Post is not lost and
  // a spurious wake-up takes nothing.
  wake_up_.wait(guard, [this] { return count_ > 0; });
  --count_;
}

}  // namespace Zephorama::GAMESERVER
