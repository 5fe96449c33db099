/*
 * Counts events under a lock to thin out log lines: calls at 0, 400 and 1000 ms return 1, nothing
 * and 2.
 */
#include "libs/rtc_engine/LinePace.h"

namespace jq {

std::optional<std::uint64_t> LinePace::Admit(std::int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  ++held_back_;
  if (last_line_ms_ && now_ms - *last_line_ms_ < kIntervalMs) return std::nullopt;
  last_line_ms_ = now_ms;
  const std::uint64_t count = held_back_;
  held_back_ = 0;
  return count;
}

}  // namespace jq
