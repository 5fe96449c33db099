#pragma once
// Where the time comes from: the system's wall clock in the product, a clock
// that tests move by hand so that they never wait for real time to pass.
#include <atomic>
#include <chrono>

namespace Zephorama::GAMESERVER {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock : public Clock {
 public:
  // The one process-wide instance.
  static const SystemClock& instance();
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// Stands still until moved; safe to read and move from several threads.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
  ManualClock() : ManualClock(std::chrono::system_clock::now()) {}

  TimePoint now() const override { return TimePoint(TimePoint::duration(now_.load())); }
  void Advance(std::chrono::milliseconds step) {
    now_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(step).count());
  }

 private:
  std::atomic<TimePoint::rep> now_;
};

}  // namespace Zephorama::GAMESERVER
