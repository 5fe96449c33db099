#pragma once
// The delay-based rate: additive or multiplicative increase while the queue
// stays flat, a cut when it grows, a hold while it drains. Near the rate at
// which the queue grew before (the link's capacity, learnt from the cuts)
// the rate creeps up by about a packet per round trip; well below it, or
// once more gets through than that capacity allowed, it grows by a share
// per second.
//
// A cut lands just below the rate the link carried: the rate at which
// packets that had waited in the queue left it, which is the link's own
// while a queue stands. Such a cut may follow the last at once, since it is
// measured rather than taken off the rate. While the encoder sends well
// below the rate (a calm picture: application-limited), what gets through
// tells nothing of the link: a growing queue then cuts the rate itself by a
// share, at most once a second, and never to what the calm picture happened
// to send.
#include <cstdint>
#include <optional>

#include "libs/rtc_engine/DelayTrend.h"

namespace jq {

// What one feedback report says of the path, for the rate's step.
struct PathSignals {
  BandwidthUsage usage = BandwidthUsage::kNormal;
  std::optional<std::int64_t> acked_bps;  // what got through lately, nothing while unknown
  std::optional<std::int64_t> link_bps;   // the rate queued packets left the queue at
  bool app_limited = false;               // the encoder sends well below the rate
  std::int64_t queue_ms = 0;
  std::int64_t rtt_ms = 0;
};

class AimdRateControl {
 public:
  enum class Change { kNone, kGrowth, kCutToLink, kCutAppLimited };

  explicit AimdRateControl(std::int64_t start_bps);

  void SetBounds(std::int64_t min_bps, std::int64_t max_bps);
  // One step on a feedback report.
  std::int64_t Update(const PathSignals& path, std::int64_t now_ms);
  // A probe found the link carries `bps`: the rate rises to it when lower.
  void RaiseTo(std::int64_t bps, std::int64_t now_ms);
  std::int64_t Rate() const { return rate_bps_; }
  // What the last step did to the rate.
  Change LastChange() const { return last_change_; }
  std::optional<std::int64_t> LastCutMs() const { return decreased_ms_; }

 private:
  enum class State { kHold, kIncrease, kDecrease };

  void Increase(std::optional<std::int64_t> acked_bps, std::int64_t rtt_ms, std::int64_t now_ms);
  void Decrease(const PathSignals& path, std::int64_t now_ms);
  double AdditiveStep(std::int64_t rtt_ms, std::int64_t elapsed_ms) const;
  void NoteCapacity(double sample_bps);
  bool NearCapacity() const;
  bool Outgrown(double bps) const;
  double CapacityDeviationBps() const;

  std::int64_t rate_bps_;
  std::int64_t min_bps_ = 0;
  std::int64_t max_bps_ = 0;
  State state_ = State::kHold;
  Change last_change_ = Change::kNone;
  std::optional<std::int64_t> changed_ms_;
  std::optional<std::int64_t> decreased_ms_;
  // The link's capacity: an average of the rates the link carried when the
  // queue grew, with a normalised variance.
  std::optional<double> capacity_bps_;
  double capacity_variance_ = 0.4;
};

}  // namespace jq
