#pragma once
// The rate the path to the peer carries, from the peer's own feedback: the
// lower of a delay-based rate (the queue's trend, see DelayTrend and
// AimdRateControl) and a loss-based one (a cut by half the share lost when
// more than a tenth goes missing, growth while almost nothing does), within
// the bounds set. Transport-wide feedback gives both; a peer that sends
// only receiver reports gives the loss alone. Not thread-safe: its owner
// serialises the calls.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "libs/rtc_engine/AimdRateControl.h"
#include "libs/rtc_engine/DelayTrend.h"
#include "libs/rtc_engine/PacketFeedback.h"

namespace jq {

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(std::int64_t start_bps);

  void SetBounds(std::int64_t min_bps, std::int64_t max_bps);
  // One transport-wide feedback report, its packets in the order sent.
  void OnFeedback(const std::vector<PacketFeedback>& packets, std::int64_t now_ms);
  // The round trip, from the peer's receiver reports.
  void OnRoundTrip(std::int64_t rtt_ms);
  // The share lost by the peer's latest receiver report (0 to 1); used only
  // while no transport-wide feedback comes.
  void OnReceiverLoss(double fraction, std::int64_t now_ms);

  std::int64_t EstimateBps() const;
  // The rate that reached the peer over the last half second.
  std::optional<std::int64_t> AckedBps() const;
  // The queue the stream has built on the path.
  std::int64_t QueueDelayMs() const { return trend_.QueueDelayMs(); }

 private:
  void NoteArrival(std::int64_t arrival_us, std::uint32_t size);
  void CountLoss(std::size_t sent, std::size_t lost, std::int64_t now_ms);
  void OnLoss(double fraction, std::int64_t now_ms);

  std::int64_t min_bps_ = 0;
  std::int64_t max_bps_;
  DelayTrend trend_;
  AimdRateControl delay_rate_;
  std::int64_t rtt_ms_;
  std::optional<std::int64_t> feedback_ms_;
  // Loss.
  double loss_rate_bps_;
  std::optional<std::int64_t> loss_counted_from_ms_;
  std::size_t sent_counted_ = 0;
  std::size_t lost_counted_ = 0;
  std::optional<std::int64_t> loss_updated_ms_;
  std::optional<std::int64_t> loss_cut_ms_;
  // Arrivals of the last half second: time on the peer's clock, bytes.
  std::deque<std::pair<std::int64_t, std::uint32_t>> arrivals_;
  std::uint64_t arrival_bytes_ = 0;
  std::optional<std::int64_t> newest_arrival_us_;
};

}  // namespace jq
