#pragma once
// The time base of the pacing threads: a monotonic nanosecond clock and a
// sleep until a moment on it, which another thread may end early. The
// product uses the steady clock; tests use a virtual clock whose sleeps move
// its time forward at once, so that pacing is checked without waiting for
// real time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "common/StoppableWorker.h"

namespace Zephorama::GAMESERVER {

// A flag another thread raises to end a sleep early (a new picture for the
// pacer); a sleep can also be woken without the flag (a request to the loop).
class SleepInterrupt {
 public:
  void Raise();
  void Wake();
  bool Raised() const;
  // Clears the flag; true when it was raised.
  bool Take();

 private:
  friend class MonotonicFrameClock;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool raised_ = false;      // guarded by lock_
  std::uint64_t wakes_ = 0;  // guarded by lock_; a sleeper notices a change
};

enum class SleepEnd { kReached, kInterrupted, kStopped };

class FrameClock {
 public:
  virtual ~FrameClock() = default;
  virtual std::uint64_t NowNs() const = 0;
  std::uint64_t NowMs() const { return NowNs() / 1000000u; }
  // Returns at `target_ns` or earlier when a stop is requested; true when
  // a stop was requested.
  virtual bool SleepUntil(std::uint64_t target_ns, const StopToken& token) const = 0;
  // The same sleep, ended early (at once when already raised) by `interrupt`.
  virtual SleepEnd SleepUntilInterrupted(std::uint64_t target_ns, const StopToken& token,
                                         SleepInterrupt& interrupt) const = 0;
};

// The steady clock. A sleep ends on the kernel's high-resolution timer:
// there is no busy wait for the last part of a millisecond.
class MonotonicFrameClock : public FrameClock {
 public:
  static const MonotonicFrameClock& Instance();
  std::uint64_t NowNs() const override;
  bool SleepUntil(std::uint64_t target_ns, const StopToken& token) const override;
  SleepEnd SleepUntilInterrupted(std::uint64_t target_ns, const StopToken& token,
                                 SleepInterrupt& interrupt) const override;
};

// Stands still until moved; a sleep moves it to its target, running the
// actions scheduled on the way at their times (an action that raises the
// sleep's interrupt ends the sleep there). Safe to read and move from
// several threads.
class VirtualFrameClock : public FrameClock {
 public:
  explicit VirtualFrameClock(std::uint64_t start_ns = 1000000000u) : now_ns_(start_ns) {}
  std::uint64_t NowNs() const override { return now_ns_.load(); }
  bool SleepUntil(std::uint64_t target_ns, const StopToken& token) const override;
  SleepEnd SleepUntilInterrupted(std::uint64_t target_ns, const StopToken& token,
                                 SleepInterrupt& interrupt) const override;
  void AdvanceNs(std::uint64_t step_ns) { now_ns_.fetch_add(step_ns); }
  // Runs `action` when a sleep passes `at_ns` (at once when a later sleep
  // starts after it).
  void ScheduleAt(std::uint64_t at_ns, std::function<void()> action);

 private:
  // Moves to the first scheduled action before `target_ns` and runs it;
  // false when there is none.
  bool RunNextActionBefore(std::uint64_t target_ns) const;
  void MoveTo(std::uint64_t target_ns) const;

  mutable std::atomic<std::uint64_t> now_ns_;
  mutable std::mutex actions_lock_;
  mutable std::multimap<std::uint64_t, std::function<void()>> actions_;  // guarded by actions_lock_
};

}  // namespace Zephorama::GAMESERVER
