#pragma once
// Events that threads wait on: auto-reset (a wait that sees the event
// clears it, so one set wakes one waiter) or manual-reset (stays set until
// reset), and a wait for any of several events with a time-out. All events
// of the process share one lock and one wake-up: the waiters are few and
// wake rarely, and one lock makes the wait for several events simple and
// free of lost wake-ups.
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace Zephorama::platform {

enum class EventReset { kAuto, kManual };

class SyncEvent {
 public:
  using Timeout = std::optional<std::chrono::milliseconds>;  // empty: no time-out

  explicit SyncEvent(EventReset reset, bool initially_set = false);
  SyncEvent(const SyncEvent&) = delete;
  SyncEvent& operator=(const SyncEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // True when the event was (or became) set within the time-out.
  bool Wait(Timeout timeout);
  // The index of the first set event in `events`, clearing it when it is
  // auto-reset; empty on time-out. Without events it waits out the time-out.
  static std::optional<std::size_t> WaitAny(const std::vector<SyncEvent*>& events, Timeout timeout);

 private:
  const EventReset reset_;
  bool set_;  // guarded by the process-wide event lock
};

}  // namespace Zephorama::platform
