#include "libs/rtc_engine/ProbeController.h"

#include <algorithm>

namespace jq {

namespace {

// A probe pads the frames handed over within this long a window.
constexpr std::int64_t kWindowMs = 250;
// Its rate: this multiple of the estimate, at most the ceiling. An
// estimate this close below the ceiling is not worth a probe.
constexpr double kProbeMultiple = 2.0;
constexpr double kNearCeiling = 0.95;
// The first probe after a cut waits this long, for what caused the cut to
// clear.
constexpr std::int64_t kAfterCutMs = 1000;
// After a probe the link carried the next may follow this soon; after one
// it did not, this long, doubled each time up to the longest.
constexpr std::int64_t kAgainMs = 200;
constexpr std::int64_t kFirstBackoffMs = 1000;
constexpr std::int64_t kLongestBackoffMs = 4000;
// A frame's packets leave within this long of its hand-over: the window's
// packets are those sent from its first frame to this long after its last.
constexpr std::int64_t kSendSlackMs = 10;
// Feedback on the window that has not come this long after it will not.
constexpr std::int64_t kAwaitMs = 2000;
// Carried whole: at least this share of the probe's rate arrived. Short of
// it, the estimate may rise to this share of what did.
constexpr double kCarriedShare = 0.9;
constexpr double kFoundShare = 0.9;
constexpr std::size_t kLeastPackets = 5;
// No frame gets more filler than this; the budget counts a frame's share
// of the window from the frame before, at most this long back, and owes
// at most this long at the probe's rate when frames outgrow it.
constexpr std::uint32_t kMostPadding = 100000;
constexpr std::int64_t kLongestFrameGapMs = 100;
constexpr double kMostDebtSeconds = 0.1;

}  // namespace

void ProbeController::Consider(const ProbeConditions& conditions, std::int64_t now_ms) {
  // A cut: the link changed; probes start afresh once the cause clears.
  if (conditions.last_cut_ms && conditions.last_cut_ms != cut_seen_ms_) {
    cut_seen_ms_ = conditions.last_cut_ms;
    backoff_ms_ = 0;
    next_probe_ms_ = std::max(next_probe_ms_, *conditions.last_cut_ms + kAfterCutMs);
  }
  const bool wanted = conditions.app_limited && conditions.quiet && now_ms >= next_probe_ms_ &&
                      static_cast<double>(conditions.estimate_bps) <
                          kNearCeiling * static_cast<double>(conditions.ceiling_bps);
  if (state_ == State::kArmed && !wanted) state_ = State::kIdle;
  if (state_ != State::kIdle || !wanted) return;
  target_bps_ = std::min(conditions.ceiling_bps,
                         static_cast<std::int64_t>(kProbeMultiple * static_cast<double>(conditions.estimate_bps)));
  state_ = State::kArmed;
}

std::uint32_t ProbeController::PaddingFor(std::uint32_t bytes, std::int64_t now_ms) {
  const std::int64_t gap =
      last_frame_ms_ ? std::clamp<std::int64_t>(now_ms - *last_frame_ms_, 0, kLongestFrameGapMs) : 0;
  last_frame_ms_ = now_ms;
  if (state_ == State::kArmed) {
    state_ = State::kPadding;
    started_ms_ = now_ms;
    budget_bits_ = 0;
    window_.clear();
  }
  if (state_ != State::kPadding) return 0;
  if (now_ms - started_ms_ >= kWindowMs) {
    state_ = State::kAwaiting;
    return 0;
  }
  const double rate = static_cast<double>(target_bps_);
  budget_bits_ += rate * static_cast<double>(gap) / 1000.0 - static_cast<double>(bytes) * 8.0;
  std::uint32_t padding = 0;
  if (budget_bits_ > 0) {
    padding = static_cast<std::uint32_t>(std::min<double>(kMostPadding, budget_bits_ / 8.0));
    budget_bits_ -= static_cast<double>(padding) * 8.0;
  }
  budget_bits_ = std::max(budget_bits_, -rate * kMostDebtSeconds);
  last_padded_ms_ = now_ms;
  return padding;
}

std::optional<ProbeOutcome> ProbeController::OnFeedback(const std::vector<PacketFeedback>& packets,
                                                        std::int64_t now_ms) {
  if (state_ != State::kPadding && state_ != State::kAwaiting) return std::nullopt;
  const std::int64_t from_us = started_ms_ * 1000;
  const std::int64_t to_us = (last_padded_ms_ + kSendSlackMs) * 1000;
  bool past = false;
  for (const PacketFeedback& packet : packets) {
    if (packet.send_us < from_us) continue;
    window_.push_back(packet);
    past |= packet.send_us > to_us;
  }
  // Frames stopped coming: the window ends by itself.
  if (state_ == State::kPadding && now_ms - started_ms_ > kWindowMs + kAwaitMs) return Finish(now_ms);
  if (state_ == State::kAwaiting && (past || now_ms - last_padded_ms_ > kAwaitMs)) return Finish(now_ms);
  return std::nullopt;
}

std::optional<ProbeOutcome> ProbeController::Finish(std::int64_t now_ms) {
  const ProbeOutcome outcome = Evaluate();
  if (outcome.raise_to_bps == outcome.target_bps) {
    backoff_ms_ = 0;
    next_probe_ms_ = now_ms + kAgainMs;
  } else {
    backoff_ms_ = backoff_ms_ > 0 ? std::min(2 * backoff_ms_, kLongestBackoffMs) : kFirstBackoffMs;
    next_probe_ms_ = now_ms + backoff_ms_;
  }
  state_ = State::kIdle;
  window_.clear();
  return outcome;
}

// The lower of the rate the window's packets were sent at and the rate they
// arrived at, each over its own span (the last packet sent and the first
// arrived lie on the spans' ends).
ProbeOutcome ProbeController::Evaluate() const {
  ProbeOutcome outcome;
  outcome.target_bps = target_bps_;
  const std::int64_t to_us = (last_padded_ms_ + kSendSlackMs) * 1000;
  std::vector<PacketFeedback> sent;
  for (const PacketFeedback& packet : window_) {
    if (packet.send_us <= to_us) sent.push_back(packet);
  }
  std::vector<PacketFeedback> arrived;
  for (const PacketFeedback& packet : sent) {
    if (packet.arrival_us) arrived.push_back(packet);
  }
  if (arrived.size() < kLeastPackets) return outcome;
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.send_us < b.send_us; });
  std::sort(arrived.begin(), arrived.end(), [](const auto& a, const auto& b) { return *a.arrival_us < *b.arrival_us; });
  const std::int64_t sent_over = sent.back().send_us - sent.front().send_us;
  const std::int64_t arrived_over = *arrived.back().arrival_us - *arrived.front().arrival_us;
  if (sent_over <= 0 || arrived_over <= 0) return outcome;
  double sent_bits = 0;
  for (const PacketFeedback& packet : sent) sent_bits += packet.size * 8.0;
  double arrived_bits = 0;
  for (const PacketFeedback& packet : arrived) arrived_bits += packet.size * 8.0;
  const double send_bps = (sent_bits - sent.back().size * 8.0) * 1e6 / static_cast<double>(sent_over);
  const double arrive_bps = (arrived_bits - arrived.front().size * 8.0) * 1e6 / static_cast<double>(arrived_over);
  outcome.found_bps = static_cast<std::int64_t>(std::min(send_bps, arrive_bps));
  if (static_cast<double>(outcome.found_bps) >= kCarriedShare * static_cast<double>(target_bps_)) {
    outcome.raise_to_bps = target_bps_;
  } else {
    outcome.raise_to_bps = static_cast<std::int64_t>(kFoundShare * static_cast<double>(outcome.found_bps));
  }
  return outcome;
}

}  // namespace jq
