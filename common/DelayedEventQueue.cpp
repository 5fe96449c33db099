/*
 * Keeps delayed events in a multimap keyed by due time, so the earliest is always at the front and
 * equal times keep their posting order. Push computes the due time from the clock once, and PopDue
 * compares it with the same clock, handing over one event per call.
 */
#include "common/DelayedEventQueue.h"

#include <chrono>
#include <utility>

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::uint64_t kTicksPerMillisecond = 10000;
// Milliseconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochMilliseconds = 11644473600000ULL;

}  // namespace

DelayedEventQueue::DelayedEventQueue() : DelayedEventQueue(&DelayedEventQueue::WallClockNow) {}

DelayedEventQueue::DelayedEventQueue(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&DelayedEventQueue::WallClockNow)) {}

std::uint64_t DelayedEventQueue::WallClockNow() {
  return TicksSince1601(std::chrono::system_clock::now());
}

std::uint64_t DelayedEventQueue::TicksSince1601(std::chrono::system_clock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const auto milliseconds = static_cast<std::uint64_t>(since_epoch.count());
  return (milliseconds + kUnixEpochMilliseconds) * kTicksPerMillisecond;
}

int DelayedEventQueue::Push(const DelayedEvent& event) {
  // Widened before multiplying: 1500 ms becomes 15000000 ticks, while a 32-bit product would wrap
  // from 429497 ms on.
  const std::uint64_t due =
      clock_() + static_cast<std::uint64_t>(event.delay_ms) * kTicksPerMillisecond;
  try {
    entries_.emplace(due, event);  // equal keys go after the ones present
  } catch (...) {
    return 0;
  }
  return 1;
}

int DelayedEventQueue::PopDue(DelayedEvent& event) {
  const std::uint64_t now = clock_();
  if (entries_.empty()) return 0;
  const auto earliest = entries_.begin();
  // An event due exactly now waits. On the millisecond wall clock even a zero delay runs only once
  // a later millisecond shows.
  if (!(earliest->first < now)) return 0;
  event = std::move(earliest->second);
  entries_.erase(earliest);
  return 1;
}

void DelayedEventQueue::RemoveById(std::int32_t id) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // Erasing returns the following entry, so the loop never steps from an erased one.
    entry = entry->second.id == id ? entries_.erase(entry) : std::next(entry);
  }
}

}  // namespace Zephorama::GAMESERVER
