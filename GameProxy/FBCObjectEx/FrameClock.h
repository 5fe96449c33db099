#pragma once
// The time base of the pacing threads: a monotonic nanosecond clock and a
// sleep until a moment on it. The product uses the steady clock; tests use
// a virtual clock whose sleeps move its time forward at once, so that
// pacing is checked without waiting for real time.
#include <atomic>
#include <cstdint>

#include "common/StoppableWorker.h"

namespace Zephorama::GAMESERVER {

class FrameClock {
 public:
  virtual ~FrameClock() = default;
  virtual std::uint64_t NowNs() const = 0;
  std::uint64_t NowMs() const { return NowNs() / 1000000u; }
  // Returns at `target_ns` or earlier when a stop is requested; true when
  // a stop was requested.
  virtual bool SleepUntil(std::uint64_t target_ns, const StopToken& token) const = 0;
};

// The steady clock: sleeps whole milliseconds up to the last one before the
// target, then yields the processor until the target.
class MonotonicFrameClock : public FrameClock {
 public:
  static const MonotonicFrameClock& Instance();
  std::uint64_t NowNs() const override;
  bool SleepUntil(std::uint64_t target_ns, const StopToken& token) const override;
};

// Stands still until moved; a sleep moves it to its target. Safe to read and
// move from several threads.
class VirtualFrameClock : public FrameClock {
 public:
  explicit VirtualFrameClock(std::uint64_t start_ns = 1000000000u) : now_ns_(start_ns) {}
  std::uint64_t NowNs() const override { return now_ns_.load(); }
  bool SleepUntil(std::uint64_t target_ns, const StopToken& token) const override;
  void AdvanceNs(std::uint64_t step_ns) { now_ns_.fetch_add(step_ns); }

 private:
  mutable std::atomic<std::uint64_t> now_ns_;
};

}  // namespace Zephorama::GAMESERVER
