#include "libs/rtc_engine/DelayTrend.h"

#include <algorithm>
#include <cmath>

namespace jq {

namespace {

// Packets sent within this span of a group's first one belong to it.
constexpr std::int64_t kGroupSpanUs = 5000;
// Groups whose delays differ by more than this are not one queue: the
// peer's clock or the route changed, and the trend starts again.
constexpr double kResetDeltaMs = 3000;
constexpr std::size_t kTrendPoints = 20;
constexpr double kSmoothing = 0.9;
// The slope is scaled by the number of deltas seen (up to a cap) and a gain,
// so that the threshold compares in milliseconds.
constexpr int kDeltaCap = 60;
constexpr double kTrendGain = 4.0;
constexpr double kOveruseMs = 10;
// The threshold rises slowly towards a larger trend and falls faster; a
// trend far above it is a spike and leaves it alone.
constexpr double kThresholdUp = 0.0087;
constexpr double kThresholdDown = 0.039;
constexpr double kThresholdSpike = 15;
constexpr double kThresholdMin = 6;
constexpr double kThresholdMax = 600;
constexpr double kThresholdStepMs = 100;
// The lowest one-way delay is kept over two windows of this length, so that
// a slowly drifting clock does not look like a queue for long.
constexpr std::int64_t kLowestWindowMs = 10000;
// A growing trend is overuse only once this much queue stands: on a loaded
// receiver the arrival times jitter by several milliseconds, which the
// trend alone takes for a queue now and then.
constexpr std::int64_t kLeastOveruseQueueMs = 30;

// Least-squares slope of the smoothed delay over arrival time.
template <class Points>
std::optional<double> Slope(const Points& points) {
  double mean_x = 0;
  double mean_y = 0;
  for (const auto& point : points) {
    mean_x += point.arrival_ms;
    mean_y += point.smoothed_delay_ms;
  }
  mean_x /= static_cast<double>(points.size());
  mean_y /= static_cast<double>(points.size());
  double numerator = 0;
  double denominator = 0;
  for (const auto& point : points) {
    numerator += (point.arrival_ms - mean_x) * (point.smoothed_delay_ms - mean_y);
    denominator += (point.arrival_ms - mean_x) * (point.arrival_ms - mean_x);
  }
  if (denominator == 0) return std::nullopt;
  return numerator / denominator;
}

}  // namespace

void DelayTrend::OnPacket(std::int64_t send_us, std::int64_t arrival_us, std::int64_t now_ms) {
  NoteOneWayDelay(arrival_us - send_us, now_ms);
  if (!current_) {
    current_ = Group{send_us, send_us, arrival_us};
    return;
  }
  // A packet sent before the group being built came late: it says nothing
  // of the groups' spacing.
  if (send_us < current_->first_send_us) return;
  if (send_us - current_->first_send_us < kGroupSpanUs) {
    current_->last_send_us = std::max(current_->last_send_us, send_us);
    current_->last_arrival_us = std::max(current_->last_arrival_us, arrival_us);
    return;
  }
  CloseGroup(*current_, now_ms);
  current_ = Group{send_us, send_us, arrival_us};
}

void DelayTrend::CloseGroup(const Group& group, std::int64_t now_ms) {
  if (previous_) {
    const double send_delta_ms = static_cast<double>(group.last_send_us - previous_->last_send_us) / 1000.0;
    const double arrival_delta_ms = static_cast<double>(group.last_arrival_us - previous_->last_arrival_us) / 1000.0;
    if (std::abs(arrival_delta_ms - send_delta_ms) > kResetDeltaMs) {
      Reset();
    } else {
      OnDelta(send_delta_ms, arrival_delta_ms, group.last_arrival_us / 1000, now_ms);
    }
  }
  previous_ = group;
}

void DelayTrend::OnDelta(double send_delta_ms, double arrival_delta_ms, std::int64_t arrival_ms,
                         std::int64_t now_ms) {
  deltas_ = std::min(deltas_ + 1, 1000);
  if (!first_arrival_ms_) first_arrival_ms_ = arrival_ms;
  accumulated_delay_ms_ += arrival_delta_ms - send_delta_ms;
  smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * accumulated_delay_ms_;
  points_.push_back({static_cast<double>(arrival_ms - *first_arrival_ms_), smoothed_delay_ms_});
  if (points_.size() > kTrendPoints) points_.pop_front();
  double trend = previous_trend_;
  if (points_.size() == kTrendPoints) trend = Slope(points_).value_or(trend);
  Detect(trend, send_delta_ms, now_ms);
}

void DelayTrend::Detect(double trend, double send_delta_ms, std::int64_t now_ms) {
  if (deltas_ < 2) {
    usage_ = BandwidthUsage::kNormal;
    return;
  }
  const double modified = std::min(deltas_, kDeltaCap) * trend * kTrendGain;
  if (modified > threshold_) {
    time_over_using_ms_ = time_over_using_ms_ < 0 ? send_delta_ms / 2 : time_over_using_ms_ + send_delta_ms;
    ++overuse_count_;
    // Overuse only when it lasts, does not already ease off, and a queue
    // stands.
    if (time_over_using_ms_ > kOveruseMs && overuse_count_ > 1 && trend >= previous_trend_ &&
        QueueDelayMs() >= kLeastOveruseQueueMs) {
      time_over_using_ms_ = 0;
      overuse_count_ = 0;
      usage_ = BandwidthUsage::kOverusing;
    }
  } else if (modified < -threshold_) {
    time_over_using_ms_ = -1;
    overuse_count_ = 0;
    usage_ = BandwidthUsage::kUnderusing;
  } else {
    time_over_using_ms_ = -1;
    overuse_count_ = 0;
    usage_ = BandwidthUsage::kNormal;
  }
  previous_trend_ = trend;
  AdaptThreshold(modified, now_ms);
}

void DelayTrend::AdaptThreshold(double modified_trend, std::int64_t now_ms) {
  if (!threshold_updated_ms_) threshold_updated_ms_ = now_ms;
  const double size = std::abs(modified_trend);
  if (size > threshold_ + kThresholdSpike) {
    threshold_updated_ms_ = now_ms;
    return;
  }
  const double rate = size < threshold_ ? kThresholdDown : kThresholdUp;
  const double elapsed = std::min(static_cast<double>(now_ms - *threshold_updated_ms_), kThresholdStepMs);
  threshold_ = std::clamp(threshold_ + rate * (size - threshold_) * elapsed, kThresholdMin, kThresholdMax);
  threshold_updated_ms_ = now_ms;
}

void DelayTrend::Reset() {
  deltas_ = 0;
  first_arrival_ms_.reset();
  accumulated_delay_ms_ = 0;
  smoothed_delay_ms_ = 0;
  points_.clear();
  previous_trend_ = 0;
  time_over_using_ms_ = -1;
  overuse_count_ = 0;
  usage_ = BandwidthUsage::kNormal;
  lowest_now_us_.reset();
  lowest_before_us_.reset();
}

void DelayTrend::NoteOneWayDelay(std::int64_t one_way_us, std::int64_t now_ms) {
  latest_one_way_us_ = one_way_us;
  if (now_ms - window_started_ms_ >= kLowestWindowMs) {
    lowest_before_us_ = lowest_now_us_;
    lowest_now_us_.reset();
    window_started_ms_ = now_ms;
  }
  lowest_now_us_ = std::min(lowest_now_us_.value_or(one_way_us), one_way_us);
}

std::int64_t DelayTrend::QueueDelayMs() const {
  if (!lowest_now_us_) return 0;
  const std::int64_t lowest = std::min(*lowest_now_us_, lowest_before_us_.value_or(*lowest_now_us_));
  return std::max<std::int64_t>(0, (latest_one_way_us_ - lowest) / 1000);
}

}  // namespace jq
