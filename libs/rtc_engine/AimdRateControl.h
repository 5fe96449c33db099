#pragma once
// The delay-based rate: additive or multiplicative increase while the queue
// stays flat, a cut below what gets through when it grows, a hold while it
// drains. Near the rate at which the queue grew before (the link's
// capacity, learnt from the cuts) the rate creeps up by about a packet per
// round trip; well below it, or once more gets through than that capacity
// allowed, it grows by a share per second. A cut goes the deeper the more
// queue has built up, so that the queue drains within about a second
// rather than at the slow pace a small cut would leave.
#include <cstdint>
#include <optional>

#include "libs/rtc_engine/DelayTrend.h"

namespace jq {

class AimdRateControl {
 public:
  explicit AimdRateControl(std::int64_t start_bps);

  void SetBounds(std::int64_t min_bps, std::int64_t max_bps);
  // One step on a feedback report: the path's state, the rate that got
  // through lately (nothing while unknown), the queue in milliseconds and
  // the round trip.
  std::int64_t Update(BandwidthUsage usage, std::optional<std::int64_t> acked_bps, std::int64_t queue_ms,
                      std::int64_t rtt_ms, std::int64_t now_ms);
  std::int64_t Rate() const { return rate_bps_; }

 private:
  enum class State { kHold, kIncrease, kDecrease };

  void Increase(std::optional<std::int64_t> acked_bps, std::int64_t rtt_ms, std::int64_t now_ms);
  void Decrease(std::optional<std::int64_t> acked_bps, std::int64_t queue_ms, std::int64_t now_ms);
  double AdditiveStep(std::int64_t rtt_ms, std::int64_t elapsed_ms) const;
  void NoteCapacity(double sample_bps);
  bool NearCapacity() const;
  double CapacityDeviationBps() const;

  std::int64_t rate_bps_;
  std::int64_t min_bps_ = 0;
  std::int64_t max_bps_ = 0;
  State state_ = State::kHold;
  std::optional<std::int64_t> changed_ms_;
  std::optional<std::int64_t> decreased_ms_;
  // The link's capacity: an average of the rates that got through when the
  // queue grew, with a normalised variance.
  std::optional<double> capacity_bps_;
  double capacity_variance_ = 0.4;
};

}  // namespace jq
