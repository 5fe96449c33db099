#pragma once
// A gate for the engine's lines on paths a peer drives (each message it
// sends, each reply it leaves unread): the first event is let through at
// once, later ones at most once a second, each line carrying how many
// events it stands for. Time is the caller's, in milliseconds; the calls
// may come from several threads.
#include <cstdint>
#include <mutex>
#include <optional>

namespace jq {

class LinePace {
 public:
  static constexpr std::int64_t kIntervalMs = 1000;

  // Counts one event. When a line may be written now, the number of events
  // it stands for (this one and those held back since the last line).
  std::optional<std::uint64_t> Admit(std::int64_t now_ms);

 private:
  std::mutex lock_;
  std::optional<std::int64_t> last_line_ms_;  // guarded by lock_
  std::uint64_t held_back_ = 0;               // guarded by lock_
};

}  // namespace jq
