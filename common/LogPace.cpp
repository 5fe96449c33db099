/*
 * Counts events and decides under one lock which of them may produce a line, so a returned count
 * covers the events since the previous admitted one.
 */
#include "common/LogPace.h"

namespace Zephorama::GAMESERVER {

LogPace::LogPace(std::chrono::milliseconds interval, const Clock& clock) : interval_(interval), clock_(clock) {}

std::optional<std::uint64_t> LogPace::Admit() {
  const auto now = clock_.now();
  std::lock_guard<std::mutex> guard(lock_);
  ++pending_;
  // With a 1000 ms interval, events at 0, 300 and 1000 ms return 1, nothing and 2.
  if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
  last_line_ = now;
  const std::uint64_t count = pending_;
  pending_ = 0;
  return count;
}

std::uint64_t LogPace::Pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_;
}

std::string LogPace::HeldBackText(std::uint64_t count) {
  return count > 1 ? " (" + std::to_string(count - 1) + " more since the last line)" : std::string();
}

}  // namespace Zephorama::GAMESERVER
