#include "libs/rtc_engine/BandwidthEstimator.h"

#include <algorithm>
#include <cmath>

namespace jq {

namespace {

constexpr std::int64_t kAssumedRttMs = 100;
// The acknowledged rate counts the arrivals of this window, once they span
// at least the shorter one.
constexpr std::int64_t kAckedWindowUs = 500000;
constexpr std::int64_t kAckedLeastSpanUs = 250000;
// Loss is judged over at least this many packets and this long.
constexpr std::size_t kLossLeastPackets = 20;
constexpr std::int64_t kLossLeastMs = 200;
// More than this share lost cuts the rate by half the share; less than the
// lower one lets it grow again by a share per second.
constexpr double kLossHigh = 0.10;
constexpr double kLossLow = 0.02;
constexpr double kLossGrowthPerSecond = 1.25;
// Two cuts for loss lie a round trip and this much apart, so that the
// second sees the first's effect.
constexpr std::int64_t kLossCutSpacingMs = 300;
// Receiver reports stand in for transport feedback only after this long
// without any.
constexpr std::int64_t kFeedbackSilenceMs = 2000;

}  // namespace

BandwidthEstimator::BandwidthEstimator(std::int64_t start_bps)
    : max_bps_(start_bps), delay_rate_(start_bps), rtt_ms_(kAssumedRttMs), loss_rate_bps_(static_cast<double>(start_bps)) {
  delay_rate_.SetBounds(0, start_bps);
}

void BandwidthEstimator::SetBounds(std::int64_t min_bps, std::int64_t max_bps) {
  min_bps_ = min_bps;
  max_bps_ = std::max(min_bps, max_bps);
  delay_rate_.SetBounds(min_bps_, max_bps_);
  loss_rate_bps_ = std::clamp(loss_rate_bps_, static_cast<double>(min_bps_), static_cast<double>(max_bps_));
}

void BandwidthEstimator::OnFeedback(const std::vector<PacketFeedback>& packets, std::int64_t now_ms) {
  if (packets.empty()) return;
  feedback_ms_ = now_ms;
  bool overused = false;
  std::size_t lost = 0;
  for (const PacketFeedback& packet : packets) {
    if (!packet.arrival_us) {
      ++lost;
      continue;
    }
    trend_.OnPacket(packet.send_us, *packet.arrival_us, now_ms);
    overused |= trend_.Usage() == BandwidthUsage::kOverusing;
    NoteArrival(*packet.arrival_us, packet.size);
  }
  CountLoss(packets.size(), lost, now_ms);
  // A queue that grew anywhere in the report counts, even when the last
  // group looked calm.
  const BandwidthUsage usage = overused ? BandwidthUsage::kOverusing : trend_.Usage();
  delay_rate_.Update(usage, AckedBps(), trend_.QueueDelayMs(), rtt_ms_, now_ms);
}

void BandwidthEstimator::OnRoundTrip(std::int64_t rtt_ms) {
  if (rtt_ms >= 0) rtt_ms_ = rtt_ms;
}

void BandwidthEstimator::OnReceiverLoss(double fraction, std::int64_t now_ms) {
  if (feedback_ms_ && now_ms - *feedback_ms_ < kFeedbackSilenceMs) return;
  OnLoss(std::clamp(fraction, 0.0, 1.0), now_ms);
}

void BandwidthEstimator::NoteArrival(std::int64_t arrival_us, std::uint32_t size) {
  arrivals_.emplace_back(arrival_us, size);
  arrival_bytes_ += size;
  newest_arrival_us_ = std::max(newest_arrival_us_.value_or(arrival_us), arrival_us);
  while (!arrivals_.empty() && arrivals_.front().first < *newest_arrival_us_ - kAckedWindowUs) {
    arrival_bytes_ -= arrivals_.front().second;
    arrivals_.pop_front();
  }
}

std::optional<std::int64_t> BandwidthEstimator::AckedBps() const {
  if (arrivals_.size() < 2) return std::nullopt;
  const std::int64_t span = *newest_arrival_us_ - arrivals_.front().first;
  if (span < kAckedLeastSpanUs) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<double>(arrival_bytes_) * 8e6 / static_cast<double>(span));
}

void BandwidthEstimator::CountLoss(std::size_t sent, std::size_t lost, std::int64_t now_ms) {
  if (!loss_counted_from_ms_) loss_counted_from_ms_ = now_ms;
  sent_counted_ += sent;
  lost_counted_ += lost;
  if (sent_counted_ < kLossLeastPackets || now_ms - *loss_counted_from_ms_ < kLossLeastMs) return;
  OnLoss(static_cast<double>(lost_counted_) / static_cast<double>(sent_counted_), now_ms);
  sent_counted_ = 0;
  lost_counted_ = 0;
  loss_counted_from_ms_ = now_ms;
}

void BandwidthEstimator::OnLoss(double fraction, std::int64_t now_ms) {
  const std::int64_t elapsed_ms = loss_updated_ms_ ? std::max<std::int64_t>(0, now_ms - *loss_updated_ms_) : 0;
  loss_updated_ms_ = now_ms;
  if (fraction > kLossHigh) {
    if (loss_cut_ms_ && now_ms - *loss_cut_ms_ < kLossCutSpacingMs + rtt_ms_) return;
    loss_rate_bps_ = static_cast<double>(EstimateBps()) * (1.0 - 0.5 * fraction);
    loss_cut_ms_ = now_ms;
  } else if (fraction < kLossLow) {
    loss_rate_bps_ *= std::pow(kLossGrowthPerSecond, std::min(static_cast<double>(elapsed_ms) / 1000.0, 1.0));
  }
  loss_rate_bps_ = std::clamp(loss_rate_bps_, static_cast<double>(min_bps_), static_cast<double>(max_bps_));
}

std::int64_t BandwidthEstimator::EstimateBps() const {
  const auto lower = std::min(delay_rate_.Rate(), static_cast<std::int64_t>(loss_rate_bps_));
  return std::clamp(lower, min_bps_, max_bps_);
}

}  // namespace jq
