#include "libs/rtc_engine/AimdRateControl.h"

#include <algorithm>
#include <cmath>

namespace jq {

namespace {

// Far from the link's capacity the rate grows by this factor a second.
constexpr double kGrowthPerSecond = 1.25;
// A cut to what the link carried leaves this share of it (the queue a cut
// must drain is drained by a lower rate asked for a while, see
// BandwidthEstimator); a cut taken off the rate itself, this share of it.
constexpr double kLinkCutShare = 0.9;
constexpr double kCutShare = 0.85;
// Once cut to what the link carried, the rate is cut again only when the
// link carries a twentieth less: the measure wavers by about that much.
constexpr double kLeastRecut = 0.95;
// Never more than half as much again as gets through, plus a little.
constexpr double kAheadOfAcked = 1.5;
constexpr double kAheadOfAckedBps = 10000;
// The additive step: about one packet of a 30 fps frame per response time
// (a round trip and the detector's own delay).
constexpr double kPacketBits = 1200 * 8;
constexpr double kFramesPerSecond = 30;
constexpr std::int64_t kDetectorDelayMs = 100;
constexpr double kLeastAdditiveBpsPerSecond = 4000;
// A cut shows in the feedback once the encoder took it (about this long),
// its smaller frames passed the queue and their feedback came back; no
// second cut comes before, within these bounds.
constexpr std::int64_t kEncoderReactionMs = 150;
constexpr std::int64_t kCutIntervalMinMs = 200;
constexpr std::int64_t kCutIntervalMaxMs = 1000;
// The capacity's average and variance (in kbit/s, normalised by the
// average) follow each sample by this weight, the variance within bounds.
constexpr double kCapacityWeight = 0.05;
constexpr double kVarianceMin = 0.4;
constexpr double kVarianceMax = 2.5;
constexpr double kDeviations = 3;
// The capacity learnt is outgrown once more than this share above it (or
// three deviations, when more) gets through: the rate what got through
// counts over wavers by some tenth around the link's.
constexpr double kOutgrownShare = 0.1;

}  // namespace

AimdRateControl::AimdRateControl(std::int64_t start_bps) : rate_bps_(start_bps) {}

void AimdRateControl::SetBounds(std::int64_t min_bps, std::int64_t max_bps) {
  min_bps_ = min_bps;
  max_bps_ = std::max(min_bps, max_bps);
  rate_bps_ = std::clamp(rate_bps_, min_bps_, max_bps_);
}

std::int64_t AimdRateControl::Update(const PathSignals& path, std::int64_t now_ms) {
  last_change_ = Change::kNone;
  switch (path.usage) {
    case BandwidthUsage::kOverusing: {
      // A cut to what the link carried is measured: it may come at once.
      // Any other waits until the last one could show in the queue, unless
      // far less than the rate got through while the encoder filled it.
      const bool measured = path.link_bps && !path.app_limited;
      // An encoder that does not fill the rate never shows a cut: while it
      // does not, the rate is cut as seldom as ever.
      const std::int64_t interval =
          path.app_limited
              ? kCutIntervalMaxMs
              : std::clamp(path.rtt_ms + path.queue_ms + kEncoderReactionMs, kCutIntervalMinMs, kCutIntervalMaxMs);
      const bool collapsed = !path.app_limited && path.acked_bps && *path.acked_bps < rate_bps_ / 2;
      if (!measured && decreased_ms_ && now_ms - *decreased_ms_ < interval && !collapsed) return rate_bps_;
      state_ = State::kDecrease;
      break;
    }
    case BandwidthUsage::kUnderusing:
      state_ = State::kHold;
      break;
    case BandwidthUsage::kNormal:
      if (state_ == State::kHold) {
        state_ = State::kIncrease;
        changed_ms_ = now_ms;
      }
      break;
  }
  const std::int64_t before = rate_bps_;
  if (state_ == State::kIncrease) Increase(path.acked_bps, path.rtt_ms, now_ms);
  if (state_ == State::kDecrease) Decrease(path, now_ms);
  rate_bps_ = std::clamp(rate_bps_, min_bps_, max_bps_);
  if (rate_bps_ > before) last_change_ = Change::kGrowth;
  if (rate_bps_ == before) last_change_ = Change::kNone;
  return rate_bps_;
}

void AimdRateControl::RaiseTo(std::int64_t bps, std::int64_t now_ms) {
  const std::int64_t raised = std::clamp(bps, min_bps_, max_bps_);
  if (raised <= rate_bps_) return;
  // The link carries more than the capacity learnt: it changed.
  if (Outgrown(static_cast<double>(raised))) capacity_bps_.reset();
  rate_bps_ = raised;
  changed_ms_ = now_ms;
}

void AimdRateControl::Increase(std::optional<std::int64_t> acked_bps, std::int64_t rtt_ms, std::int64_t now_ms) {
  const std::int64_t elapsed_ms = changed_ms_ ? std::max<std::int64_t>(0, now_ms - *changed_ms_) : 0;
  // More got through than the capacity learnt allows: the link changed.
  if (acked_bps && Outgrown(static_cast<double>(*acked_bps))) capacity_bps_.reset();
  const std::int64_t before = rate_bps_;
  double rate = static_cast<double>(rate_bps_);
  if (NearCapacity()) {
    rate += AdditiveStep(rtt_ms, elapsed_ms);
  } else {
    rate *= std::pow(kGrowthPerSecond, std::min(static_cast<double>(elapsed_ms) / 1000.0, 1.0));
  }
  if (acked_bps) {
    const double ceiling = kAheadOfAcked * static_cast<double>(*acked_bps) + kAheadOfAckedBps;
    if (rate > ceiling) rate = std::max(ceiling, static_cast<double>(before));
  }
  rate_bps_ = static_cast<std::int64_t>(rate);
  changed_ms_ = now_ms;
}

void AimdRateControl::Decrease(const PathSignals& path, std::int64_t now_ms) {
  double cut = static_cast<double>(rate_bps_) * kCutShare;
  Change change = Change::kCutAppLimited;
  if (!path.app_limited && path.link_bps) {
    cut = kLinkCutShare * static_cast<double>(*path.link_bps);
    change = Change::kCutToLink;
    if (capacity_bps_ && *path.link_bps < *capacity_bps_ - kDeviations * CapacityDeviationBps()) capacity_bps_.reset();
    NoteCapacity(static_cast<double>(*path.link_bps));
  } else if (!path.app_limited && path.acked_bps) {
    cut = kCutShare * static_cast<double>(*path.acked_bps);
    change = Change::kCutToLink;
    if (cut > static_cast<double>(rate_bps_) && capacity_bps_) cut = kCutShare * *capacity_bps_;
    if (capacity_bps_ && *path.acked_bps < *capacity_bps_ - kDeviations * CapacityDeviationBps()) capacity_bps_.reset();
    NoteCapacity(static_cast<double>(*path.acked_bps));
  }
  state_ = State::kHold;
  changed_ms_ = now_ms;
  const bool recut = decreased_ms_ && now_ms - *decreased_ms_ < kCutIntervalMaxMs;
  if (cut >= static_cast<double>(rate_bps_) * (recut ? kLeastRecut : 1.0)) return;
  rate_bps_ = static_cast<std::int64_t>(cut);
  last_change_ = change;
  decreased_ms_ = now_ms;
}

double AimdRateControl::AdditiveStep(std::int64_t rtt_ms, std::int64_t elapsed_ms) const {
  const double frame_bits = static_cast<double>(rate_bps_) / kFramesPerSecond;
  const double packets = std::max(1.0, std::ceil(frame_bits / kPacketBits));
  const double packet_bits = frame_bits / packets;
  const double response_s = static_cast<double>(std::max<std::int64_t>(rtt_ms, 0) + kDetectorDelayMs) / 1000.0;
  const double per_second = std::max(kLeastAdditiveBpsPerSecond, packet_bits / response_s);
  return per_second * static_cast<double>(elapsed_ms) / 1000.0;
}

void AimdRateControl::NoteCapacity(double sample_bps) {
  const double sample = sample_bps / 1000.0;
  double average = capacity_bps_ ? *capacity_bps_ / 1000.0 : sample;
  average = (1 - kCapacityWeight) * average + kCapacityWeight * sample;
  const double error = average - sample;
  capacity_variance_ = std::clamp(
      (1 - kCapacityWeight) * capacity_variance_ + kCapacityWeight * error * error / std::max(average, 1.0),
      kVarianceMin, kVarianceMax);
  capacity_bps_ = average * 1000.0;
}

// Well below the capacity learnt (after a deep cut that drained a queue)
// the rate may grow by shares again: creeping back would leave the picture
// starved for many seconds.
bool AimdRateControl::NearCapacity() const {
  return capacity_bps_ && static_cast<double>(rate_bps_) >= *capacity_bps_ - kDeviations * CapacityDeviationBps();
}

bool AimdRateControl::Outgrown(double bps) const {
  return capacity_bps_ &&
         bps > *capacity_bps_ + std::max(kDeviations * CapacityDeviationBps(), kOutgrownShare * *capacity_bps_);
}

double AimdRateControl::CapacityDeviationBps() const {
  if (!capacity_bps_) return 0;
  return std::sqrt(capacity_variance_ * (*capacity_bps_ / 1000.0)) * 1000.0;
}

}  // namespace jq
