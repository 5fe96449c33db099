#pragma once
// Events that run after a delay, ordered by due time on the wall clock in
// 100 ns units since 1601-01-01 UTC. The queue does no locking of its own:
// its owner holds the queue's recursive mutex (lock/unlock, so std::lock_guard
// works) around every Push, PopDue and RemoveById.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace Zephorama::GAMESERVER {

struct DelayedEvent {
  std::int32_t id = 0;
  std::uint32_t delay_ms = 0;  // from the moment of posting
  // When set, run with (id, param1, param2) in place of the owner's handling.
  std::function<void(std::int32_t, std::intptr_t, std::int32_t)> callback;
  // Pointer-sized: posters hand either a number (an exit code) or the
  // owner's address through it.
  std::intptr_t param1 = 0;
  std::int32_t param2 = 0;
};

class DelayedEventQueue {
 public:
  // Returns the current time as a count of 100 ns units since 1601-01-01 UTC.
  using Clock = std::function<std::uint64_t()>;

  DelayedEventQueue();  // on the wall clock
  explicit DelayedEventQueue(Clock clock);  // an empty clock means the wall clock

  // Queues a copy due at now + delay, after every entry due at the same time.
  // 1, or 0 when the insertion failed (the queue is then unchanged).
  int Push(const DelayedEvent& event);

  // Moves the earliest entry into event when its due time is strictly before
  // now and returns 1; otherwise 0 with event untouched.
  int PopDue(DelayedEvent& event);

  // Removes every entry with that id; the others keep their order.
  void RemoveById(std::int32_t id);

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // The wall clock in UTC with millisecond resolution, on the 1601 scale.
  static std::uint64_t WallClockNow();
  // A wall-clock time with millisecond resolution on the 1601 scale.
  static std::uint64_t TicksSince1601(std::chrono::system_clock::time_point time);

 private:
  Clock clock_;
  std::recursive_mutex mutex_;
  std::multimap<std::uint64_t, DelayedEvent> entries_;  // guarded by mutex_, which the owner takes
};

}  // namespace Zephorama::GAMESERVER
