#pragma once
// A counting semaphore on which a worker sleeps until another thread has
// queued work for it. Must not be destroyed while a thread waits on it.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Zephorama::GAMESERVER {

class Semaphore {
 public:
  explicit Semaphore(std::int32_t initial_count);

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one to the count and wakes one waiter.
  void Post();

  // Blocks until the count is above zero, then takes one. No time-out.
  void Wait();

 private:
  std::int32_t count_;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable wake_up_;  // waited on with mutex_
};

}  // namespace Zephorama::GAMESERVER
