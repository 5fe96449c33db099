#pragma once
// Whether the path's queue is growing, from how the spacing of packets on
// arrival differs from their spacing on sending. Packets sent within a few
// milliseconds of each other form one group (a frame leaves as a burst);
// the difference of two groups' delays is summed, smoothed, and the slope
// of that sum over the last groups is the trend. A trend above an adaptive
// threshold for long enough means the queue grows (overuse), one below its
// negative means it drains (underuse). The threshold follows the trend
// slowly, so that a path whose delay jitters does not look congested, and
// overuse also needs a queue that stands (see below).
//
// Also keeps how far the one-way delay lies above the lowest seen lately:
// the queue the stream has built, in milliseconds.
#include <cstdint>
#include <deque>
#include <optional>

namespace jq {

enum class BandwidthUsage { kNormal, kUnderusing, kOverusing };

class DelayTrend {
 public:
  // One received packet, in the order of sending. `now_ms` is the time the
  // feedback came in, on the engine's clock.
  void OnPacket(std::int64_t send_us, std::int64_t arrival_us, std::int64_t now_ms);

  BandwidthUsage Usage() const { return usage_; }
  std::int64_t QueueDelayMs() const;

 private:
  struct Group {
    std::int64_t first_send_us = 0;
    std::int64_t last_send_us = 0;
    std::int64_t last_arrival_us = 0;
  };
  struct Point {
    double arrival_ms;
    double smoothed_delay_ms;
  };

  void CloseGroup(const Group& group, std::int64_t now_ms);
  void OnDelta(double send_delta_ms, double arrival_delta_ms, std::int64_t arrival_ms, std::int64_t now_ms);
  void Detect(double trend, double send_delta_ms, std::int64_t now_ms);
  void AdaptThreshold(double modified_trend, std::int64_t now_ms);
  void Reset();
  void NoteOneWayDelay(std::int64_t one_way_us, std::int64_t now_ms);

  std::optional<Group> current_;
  std::optional<Group> previous_;
  // Trend.
  int deltas_ = 0;
  std::optional<std::int64_t> first_arrival_ms_;
  double accumulated_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  std::deque<Point> points_;
  double previous_trend_ = 0;
  // Detection.
  double threshold_ = 12.5;
  std::optional<std::int64_t> threshold_updated_ms_;
  double time_over_using_ms_ = -1;
  int overuse_count_ = 0;
  BandwidthUsage usage_ = BandwidthUsage::kNormal;
  // Queue: the lowest one-way delay of this and the previous window.
  std::int64_t window_started_ms_ = 0;
  std::optional<std::int64_t> lowest_now_us_;
  std::optional<std::int64_t> lowest_before_us_;
  std::int64_t latest_one_way_us_ = 0;
};

}  // namespace jq
