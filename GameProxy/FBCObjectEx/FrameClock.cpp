/*
 * Lets a thread sleep until an absolute nanosecond time, on the steady clock or on a virtual clock
 * that jumps ahead without waiting. The virtual clock runs scheduled actions on the sleeping
 * thread as it reaches their times. A raised interrupt lasts until taken, while a wake ends only
 * steady-clock sleeps already in progress. When an interruptible sleep ends, a stop outranks an
 * interrupt.
 */
#include "GameProxy/FBCObjectEx/FrameClock.h"

#include <chrono>
#include <utility>

namespace Zephorama::GAMESERVER {

namespace {

std::chrono::steady_clock::time_point SteadyPoint(std::uint64_t ns) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

void SleepInterrupt::Raise() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    raised_ = true;
  }
  wake_.notify_all();
}

void SleepInterrupt::Wake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++wakes_;
  }
  wake_.notify_all();
}

bool SleepInterrupt::Raised() const {
  std::lock_guard<std::mutex> guard(lock_);
  return raised_;
}

// Reads and clears under one lock, so a Raise arriving later stays set for the next Take.
bool SleepInterrupt::Take() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(raised_, false);
}

const MonotonicFrameClock& MonotonicFrameClock::Instance() {
  static const MonotonicFrameClock clock;
  return clock;
}

std::uint64_t MonotonicFrameClock::NowNs() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The timed wait of a condition variable on the steady clock is an absolute
// high-resolution timer: it ends within tens of microseconds of the target,
// which a frame time needs, without spinning through the last millisecond.
bool MonotonicFrameClock::SleepUntil(std::uint64_t target_ns, const StopToken& token) const {
  if (NowNs() >= target_ns) return token.StopRequested();
  return token.WaitUntil(SteadyPoint(target_ns));
}

SleepEnd MonotonicFrameClock::SleepUntilInterrupted(std::uint64_t target_ns, const StopToken& token,
                                                    SleepInterrupt& interrupt) const {
  bool ended_early = false;
  {
    std::unique_lock<std::mutex> guard(interrupt.lock_);
    // Comparing with the count at the start ignores earlier wakes; a flag raised earlier still
    // ends the wait at once.
    const std::uint64_t seen = interrupt.wakes_;
    ended_early = interrupt.wake_.wait_until(guard, SteadyPoint(target_ns), [&] {
      return interrupt.raised_ || interrupt.wakes_ != seen;
    });
  }
  if (token.StopRequested()) return SleepEnd::kStopped;
  return ended_early ? SleepEnd::kInterrupted : SleepEnd::kReached;
}

void VirtualFrameClock::ScheduleAt(std::uint64_t at_ns, std::function<void()> action) {
  std::lock_guard<std::mutex> guard(actions_lock_);
  actions_.emplace(at_ns, std::move(action));
}

void VirtualFrameClock::MoveTo(std::uint64_t target_ns) const {
  std::uint64_t now = now_ns_.load();
  // A failed exchange reloads now, so the loop also ends once another thread has moved time to or
  // past the target; time never runs back.
  while (now < target_ns && !now_ns_.compare_exchange_weak(now, target_ns)) {
  }
}

bool VirtualFrameClock::RunNextActionBefore(std::uint64_t target_ns) const {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> guard(actions_lock_);
    // An action due exactly at the target stays queued: sleeping to 100 runs one at 40 but leaves
    // one at 100.
    if (actions_.empty() || actions_.begin()->first >= target_ns) return false;
    MoveTo(actions_.begin()->first);
    action = std::move(actions_.begin()->second);
    actions_.erase(actions_.begin());
  }
  // Runs with the lock released, since an action that calls ScheduleAt would otherwise lock the
  // same mutex twice.
  action();
  return true;
}

bool VirtualFrameClock::SleepUntil(std::uint64_t target_ns, const StopToken& token) const {
  while (RunNextActionBefore(target_ns)) {
  }
  MoveTo(target_ns);
  return token.StopRequested();
}

SleepEnd VirtualFrameClock::SleepUntilInterrupted(std::uint64_t target_ns, const StopToken& token,
                                                  SleepInterrupt& interrupt) const {
  while (!interrupt.Raised() && RunNextActionBefore(target_ns)) {
  }
  if (token.StopRequested()) return SleepEnd::kStopped;
  // The clock stays where the raising action left it: one at 40 ends a sleep to 100 at 40.
  if (interrupt.Raised()) return SleepEnd::kInterrupted;
  MoveTo(target_ns);
  return SleepEnd::kReached;
}

}  // namespace Zephorama::GAMESERVER
