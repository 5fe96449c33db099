#pragma once
// Stamps a stream of audio packets by their samples: each packet starts
// where the one before it ended, so its RTP timestamp steps by exactly the
// samples the one before carried, however unevenly the packets arrive.
// Only a real gap in capture moves the stamps: when the packets fall behind
// the clock by more than a tolerance and stay behind for a while (a late
// packet whose held-back successors follow at once is no gap), the stamps
// move forward by the part of the gap that stayed. Not thread-safe: one
// caller (the engine's audio hand-over).
#include <chrono>
#include <cstdint>
#include <optional>

namespace jq {

class SampleClock {
 public:
  struct Stamp {
    std::int64_t pts_ns = 0;
    // Set on the first packet after a gap in capture: how far the stamps
    // moved forward.
    std::optional<std::int64_t> gap_ns;
  };

  // How far behind the packets may fall before it counts as a gap, and how
  // long they must stay behind (in arrival time).
  static constexpr std::chrono::nanoseconds kGapTolerance = std::chrono::milliseconds(100);
  static constexpr std::chrono::nanoseconds kGapWait = std::chrono::milliseconds(250);

  explicit SampleClock(std::int32_t sample_rate);

  // The stamp of a packet of `samples` (per channel) that arrived at
  // `arrival_ns` on the clock the stamps follow.
  Stamp Next(std::int64_t arrival_ns, std::int64_t samples);
  // The next packet starts a new stream at its arrival.
  void Reset();

 private:
  std::int64_t Elapsed() const;

  const std::int32_t sample_rate_;
  bool started_ = false;
  std::int64_t base_ns_ = 0;   // the stamp of the stream's first sample
  std::int64_t samples_ = 0;   // samples stamped since base_ns_
  std::optional<std::int64_t> behind_since_ns_;  // arrival of the first packet of a stretch behind
  std::int64_t least_behind_ns_ = 0;             // the smallest lag of that stretch
};

}  // namespace jq
