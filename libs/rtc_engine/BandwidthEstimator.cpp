#include "libs/rtc_engine/BandwidthEstimator.h"

#include <algorithm>
#include <cmath>

namespace jq {

namespace {

constexpr std::int64_t kAssumedRttMs = 100;
// The acknowledged and the sent rate count the packets of this window (on
// the peer's clock and on ours), once they span at least the shorter one.
constexpr std::int64_t kRateWindowUs = 500000;
constexpr std::int64_t kRateLeastSpanUs = 250000;
// A packet whose one-way delay lies this far above the lowest waited in a
// queue. The link's rate is that of the latest run of such packets within
// the window, once it has enough of them.
constexpr std::int64_t kQueuedMs = 10;
constexpr std::int64_t kLinkWindowUs = 250000;
constexpr std::size_t kLinkLeastPackets = 4;
constexpr std::int64_t kLinkLeastSpanUs = 10000;
// A queue this long that grew this much within one report, while the
// report's packets arrived over a span this much longer than they were
// sent over, is overuse at once: the link delivers far less than it is
// given, and waiting for the trend to build costs a queue that a player
// sees.
constexpr std::int64_t kFastQueueMs = 40;
constexpr std::int64_t kFastGrowthMs = 20;
constexpr double kFastSpanRatio = 1.3;
constexpr std::size_t kFastLeastPackets = 4;
// Below this share of the rate asked, the encoder does not fill it.
constexpr double kAppLimitedShare = 0.65;
// A queue up to this long needs no draining; above it, the encoder gets
// less than the estimate, in proportion to what it has to drain in about
// this long, at most down to the deepest share.
constexpr std::int64_t kDrainFreeMs = 40;
constexpr double kDrainMs = 400;
constexpr double kDrainDeepest = 0.65;
// Loss is judged over at least this many packets and this long.
constexpr std::size_t kLossLeastPackets = 20;
constexpr std::int64_t kLossLeastMs = 200;
// More than this share lost cuts the rate by half the share; less than the
// lower one lets it grow again by a share per second.
constexpr double kLossHigh = 0.10;
constexpr double kLossLow = 0.02;
constexpr double kLossGrowthPerSecond = 1.25;
// Two cuts for loss lie a round trip and this much apart, so that the
// second sees the first's effect; so do a cut for the queue and one for
// the loss the same queue caused when it overflowed. Loss while a queue
// stands is the queue's overflow: the cut leaves at least this share of
// what the link carried.
constexpr std::int64_t kLossCutSpacingMs = 300;
constexpr double kLossLinkShare = 0.8;
// Receiver reports stand in for transport feedback only after this long
// without any.
constexpr std::int64_t kFeedbackSilenceMs = 2000;

}  // namespace

BandwidthEstimator::BandwidthEstimator(std::int64_t start_bps)
    : max_bps_(start_bps), delay_rate_(start_bps), rtt_ms_(kAssumedRttMs), loss_rate_bps_(static_cast<double>(start_bps)) {
  delay_rate_.SetBounds(0, start_bps);
}

void BandwidthEstimator::SetBounds(std::int64_t min_bps, std::int64_t max_bps, std::int64_t now_ms) {
  const std::int64_t before = EstimateBps();
  min_bps_ = min_bps;
  max_bps_ = std::max(min_bps, max_bps);
  delay_rate_.SetBounds(min_bps_, max_bps_);
  loss_rate_bps_ = std::clamp(loss_rate_bps_, static_cast<double>(min_bps_), static_cast<double>(max_bps_));
  EstimateChange change;
  change.at_ms = now_ms;
  change.from_bps = before;
  change.cause = EstimateCause::kBounds;
  Record(change);
}

void BandwidthEstimator::OnFeedback(const std::vector<PacketFeedback>& packets, std::int64_t now_ms) {
  if (packets.empty()) return;
  feedback_ms_ = now_ms;
  bool overused = false;
  std::size_t lost = 0;
  // This report's received packets: how many, and the first and the last.
  std::size_t received = 0;
  const PacketFeedback* first = nullptr;
  const PacketFeedback* last = nullptr;
  std::int64_t first_queue_ms = 0;
  std::int64_t last_queue_ms = 0;
  for (const PacketFeedback& packet : packets) {
    NoteSent(packet.send_us, packet.size);
    if (!packet.arrival_us) {
      ++lost;
      continue;
    }
    trend_.OnPacket(packet.send_us, *packet.arrival_us, now_ms);
    overused |= trend_.Usage() == BandwidthUsage::kOverusing;
    const std::int64_t queue_ms = trend_.QueueDelayMs();
    NoteArrival(*packet.arrival_us, packet.size, queue_ms >= kQueuedMs);
    if (first == nullptr) {
      first = &packet;
      first_queue_ms = queue_ms;
    }
    last = &packet;
    last_queue_ms = queue_ms;
    ++received;
  }
  CountLoss(packets.size(), lost, now_ms);
  if (!overused && received >= kFastLeastPackets && last_queue_ms >= kFastQueueMs &&
      last_queue_ms - first_queue_ms >= kFastGrowthMs) {
    const double sent_over = static_cast<double>(last->send_us - first->send_us);
    const double arrived_over = static_cast<double>(*last->arrival_us - *first->arrival_us);
    overused = arrived_over > kFastSpanRatio * std::max(sent_over, 1.0);
  }
  // A queue that grew anywhere in the report counts, even when the last
  // group looked calm.
  usage_ = overused ? BandwidthUsage::kOverusing : trend_.Usage();
  PathSignals path;
  path.usage = usage_;
  path.acked_bps = AckedBps();
  path.link_bps = LinkBps();
  path.app_limited = AppLimited();
  if (!path.app_limited) app_limited_since_ms_.reset();
  if (path.app_limited && !app_limited_since_ms_) app_limited_since_ms_ = now_ms;
  app_limited_for_ms_ = app_limited_since_ms_ ? now_ms - *app_limited_since_ms_ : 0;
  path.queue_ms = trend_.QueueDelayMs();
  path.rtt_ms = rtt_ms_;
  EstimateChange change;
  change.at_ms = now_ms;
  change.from_bps = EstimateBps();
  delay_rate_.Update(path, now_ms);
  switch (delay_rate_.LastChange()) {
    case AimdRateControl::Change::kCutToLink:
      change.cause = EstimateCause::kDelay;
      change.link_bps = path.link_bps ? path.link_bps : path.acked_bps;
      break;
    case AimdRateControl::Change::kCutAppLimited:
      change.cause = EstimateCause::kDelayAppLimited;
      change.sent_bps = SentBps();
      break;
    default:
      change.cause = EstimateCause::kGrowth;
      break;
  }
  change.queue_ms = path.queue_ms;
  Record(change);
}

void BandwidthEstimator::OnRoundTrip(std::int64_t rtt_ms) {
  if (rtt_ms >= 0) rtt_ms_ = rtt_ms;
}

void BandwidthEstimator::OnReceiverLoss(double fraction, std::int64_t now_ms) {
  if (feedback_ms_ && now_ms - *feedback_ms_ < kFeedbackSilenceMs) return;
  OnLoss(std::clamp(fraction, 0.0, 1.0), now_ms);
}

void BandwidthEstimator::OnProbe(std::int64_t bps, std::int64_t now_ms) {
  EstimateChange change;
  change.at_ms = now_ms;
  change.from_bps = EstimateBps();
  change.cause = EstimateCause::kProbe;
  delay_rate_.RaiseTo(bps, now_ms);
  loss_rate_bps_ = std::max(loss_rate_bps_, static_cast<double>(std::clamp(bps, min_bps_, max_bps_)));
  Record(change);
}

void BandwidthEstimator::NoteSent(std::int64_t send_us, std::uint32_t size) {
  sends_.emplace_back(send_us, size);
  sent_bytes_ += size;
  newest_send_us_ = std::max(newest_send_us_.value_or(send_us), send_us);
  while (!sends_.empty() && sends_.front().first < *newest_send_us_ - kRateWindowUs) {
    sent_bytes_ -= sends_.front().second;
    sends_.pop_front();
  }
}

void BandwidthEstimator::NoteArrival(std::int64_t arrival_us, std::uint32_t size, bool queued) {
  arrivals_.push_back({arrival_us, size, queued});
  arrival_bytes_ += size;
  newest_arrival_us_ = std::max(newest_arrival_us_.value_or(arrival_us), arrival_us);
  while (!arrivals_.empty() && arrivals_.front().arrival_us < *newest_arrival_us_ - kRateWindowUs) {
    arrival_bytes_ -= arrivals_.front().size;
    arrivals_.pop_front();
  }
}

std::optional<std::int64_t> BandwidthEstimator::AckedBps() const {
  if (arrivals_.size() < 2) return std::nullopt;
  const std::int64_t span = *newest_arrival_us_ - arrivals_.front().arrival_us;
  if (span < kRateLeastSpanUs) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<double>(arrival_bytes_) * 8e6 / static_cast<double>(span));
}

std::optional<std::int64_t> BandwidthEstimator::SentBps() const {
  if (sends_.size() < 2) return std::nullopt;
  const std::int64_t span = *newest_send_us_ - sends_.front().first;
  if (span < kRateLeastSpanUs) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<double>(sent_bytes_) * 8e6 / static_cast<double>(span));
}

std::optional<std::int64_t> BandwidthEstimator::LinkBps() const {
  if (arrivals_.empty()) return std::nullopt;
  const std::int64_t newest = arrivals_.back().arrival_us;
  std::uint64_t bytes = 0;
  std::size_t packets = 0;
  const Arrival* earliest = nullptr;
  for (auto it = arrivals_.rbegin(); it != arrivals_.rend() && it->queued && it->arrival_us >= newest - kLinkWindowUs;
       ++it) {
    bytes += it->size;
    earliest = &*it;
    ++packets;
  }
  if (packets < kLinkLeastPackets || newest - earliest->arrival_us < kLinkLeastSpanUs) return std::nullopt;
  // The earliest packet left the queue as the span began.
  bytes -= earliest->size;
  return static_cast<std::int64_t>(static_cast<double>(bytes) * 8e6 /
                                   static_cast<double>(newest - earliest->arrival_us));
}

// Against the rate asked of the encoder, when lower than the estimate: the
// encoder that gets less while a queue drains fills what it gets.
bool BandwidthEstimator::AppLimited() const {
  const std::optional<std::int64_t> sent = SentBps();
  if (!sent) return false;
  double asked = DrainShare() * static_cast<double>(EstimateBps());
  if (asked_bps_) asked = std::min(asked, static_cast<double>(*asked_bps_));
  return static_cast<double>(*sent) < kAppLimitedShare * asked;
}

std::int64_t BandwidthEstimator::AppLimitedForMs() const { return app_limited_for_ms_; }

double BandwidthEstimator::DrainShare() const {
  const std::int64_t excess = trend_.QueueDelayMs() - kDrainFreeMs;
  if (excess <= 0) return 1.0;
  return std::max(kDrainDeepest, 1.0 - static_cast<double>(excess) / kDrainMs);
}

std::int64_t BandwidthEstimator::TargetBps() const {
  const std::int64_t estimate = EstimateBps();
  if (AppLimited()) return estimate;
  return std::max(min_bps_, static_cast<std::int64_t>(static_cast<double>(estimate) * DrainShare()));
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
  EstimateChange change;
  change.at_ms = now_ms;
  change.from_bps = EstimateBps();
  change.cause = EstimateCause::kGrowth;
  change.lost_share = fraction;
  const std::int64_t elapsed_ms = loss_updated_ms_ ? std::max<std::int64_t>(0, now_ms - *loss_updated_ms_) : 0;
  loss_updated_ms_ = now_ms;
  lossy_ = fraction >= kLossLow;
  const std::int64_t spacing = kLossCutSpacingMs + rtt_ms_;
  const std::optional<std::int64_t> delay_cut = delay_rate_.LastCutMs();
  if (fraction > kLossHigh) {
    if (loss_cut_ms_ && now_ms - *loss_cut_ms_ < spacing) return;
    // The queue's own overflow: the cut for the queue answered it already.
    if (delay_cut && now_ms - *delay_cut < spacing + trend_.QueueDelayMs()) return;
    loss_rate_bps_ = static_cast<double>(EstimateBps()) * (1.0 - 0.5 * fraction);
    if (const std::optional<std::int64_t> link = LinkBps()) {
      loss_rate_bps_ = std::max(loss_rate_bps_, kLossLinkShare * static_cast<double>(*link));
    }
    loss_cut_ms_ = now_ms;
    change.cause = EstimateCause::kLoss;
  } else if (fraction < kLossLow) {
    loss_rate_bps_ *= std::pow(kLossGrowthPerSecond, std::min(static_cast<double>(elapsed_ms) / 1000.0, 1.0));
  }
  loss_rate_bps_ = std::clamp(loss_rate_bps_, static_cast<double>(min_bps_), static_cast<double>(max_bps_));
  Record(change);
}

std::int64_t BandwidthEstimator::EstimateBps() const {
  const auto lower = std::min(delay_rate_.Rate(), static_cast<std::int64_t>(loss_rate_bps_));
  return std::clamp(lower, min_bps_, max_bps_);
}

void BandwidthEstimator::Record(EstimateChange change) {
  change.to_bps = EstimateBps();
  if (change.to_bps == change.from_bps) return;
  if (change.to_bps < change.from_bps && change.cause != EstimateCause::kBounds) last_cut_ms_ = change.at_ms;
  changes_.push_back(change);
  // Kept for the log only: a caller that never takes them keeps the last few.
  constexpr std::size_t kMostKept = 256;
  if (changes_.size() > kMostKept) changes_.erase(changes_.begin(), changes_.begin() + kMostKept / 2);
}

std::vector<EstimateChange> BandwidthEstimator::TakeChanges() {
  std::vector<EstimateChange> taken;
  taken.swap(changes_);
  return taken;
}

}  // namespace jq
