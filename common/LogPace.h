#pragma once
// A gate for log lines on hot paths (per frame, per packet, per connection):
// the first event is let through at once, later ones at most once per
// interval, each carrying how many events were held back since the last line.
// Safe to call from several threads; time comes from an injectable clock.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/Clock.h"

namespace Zephorama::GAMESERVER {

class LogPace {
 public:
  explicit LogPace(std::chrono::milliseconds interval = std::chrono::seconds(1),
                   const Clock& clock = SystemClock::instance());

  // Counts one event. When a line may be written now, returns the number of
  // events it stands for (this one and those held back since the last line);
  // otherwise nothing.
  std::optional<std::uint64_t> Admit();

  // Events held back since the last admitted line.
  std::uint64_t Pending() const;

  // The tail of a line that stands for `count` events: " (N more since the
  // last line)", nothing for one.
  static std::string HeldBackText(std::uint64_t count);

 private:
  const std::chrono::milliseconds interval_;
  const Clock& clock_;
  mutable std::mutex lock_;
  std::optional<Clock::TimePoint> last_line_;  // guarded by lock_
  std::uint64_t pending_ = 0;                  // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
