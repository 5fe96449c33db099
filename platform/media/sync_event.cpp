/*
 * Implements events as plain flags guarded by one process-wide mutex and condition variable. Set
 * raises a flag and wakes the waiters, and each waiter rescans its own list under the lock. Wait
 * is a WaitAny on a single event.
 */
#include "platform/media/sync_event.h"

#include <condition_variable>
#include <mutex>

namespace Zephorama::platform {

namespace {

struct EventLock {
  std::mutex lock;
  std::condition_variable wake;
};

EventLock& Shared() {
  static EventLock shared;
  return shared;
}

}  // namespace

SyncEvent::SyncEvent(EventReset reset, bool initially_set) : reset_(reset), set_(initially_set) {}

void SyncEvent::Set() {
  EventLock& shared = Shared();
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    set_ = true;
  }
  // Every waiter sleeps on the same condition variable, so waking just one could pick a thread
  // that waits for another event. Past the unlock only the shared object is touched, not this
  // event.
  shared.wake.notify_all();
}

void SyncEvent::Reset() {
  std::lock_guard<std::mutex> guard(Shared().lock);
  set_ = false;
}

bool SyncEvent::IsSet() const {
  std::lock_guard<std::mutex> guard(Shared().lock);
  return set_;
}

bool SyncEvent::Wait(Timeout timeout) { return WaitAny({this}, timeout).has_value(); }

std::optional<std::size_t> SyncEvent::WaitAny(const std::vector<SyncEvent*>& events, Timeout timeout) {
  EventLock& shared = Shared();
  std::optional<std::size_t> found;
  // This predicate also consumes: the lowest index wins, and later set events stay set for the
  // next wait.
  auto take_first_set = [&] {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i]->set_) {
        if (events[i]->reset_ == EventReset::kAuto) events[i]->set_ = false;
        found = i;
        return true;
      }
    }
    return false;
  };
  std::unique_lock<std::mutex> guard(shared.lock);
  if (!timeout) {
    shared.wake.wait(guard, take_first_set);
  } else {
    shared.wake.wait_for(guard, *timeout, take_first_set);
  }
  return found;
}

}  // namespace Zephorama::platform
