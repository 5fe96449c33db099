/*
 * Turns changes of the estimate, probe outcomes and drains into lines of text and hands them out
 * at a limited rate. Rising growth steps are merged in growth_, while everything else becomes
 * finished text in pending_; such an event first closes the open growth, so the lines keep the
 * order of the events. TakeLines is the way out: it closes growth that has run long enough, trims
 * the backlog, then releases lines while the last second has room for them.
 */
#include "libs/rtc_engine/EstimateLog.h"

#include <cmath>
#include <sstream>

namespace jq {

namespace {

constexpr std::int64_t kGrowthLineMs = 1000;
constexpr std::size_t kMostLinesPerSecond = 5;
// Lines waiting beyond this many are only counted.
constexpr std::size_t kMostPending = 20;

// Cuts off the remainder: 1999 bit/s prints as 1, so a small change can show the same figure on
// both sides.
std::int64_t Kbps(std::int64_t bps) { return bps / 1000; }

}  // namespace

std::string EstimateLog::Text(const EstimateChange& change) {
  std::ostringstream text;
  const bool cut = change.to_bps < change.from_bps;
  text << "bandwidth estimate " << (cut ? "cut " : "raised ") << Kbps(change.from_bps) << " -> "
       << Kbps(change.to_bps) << " kbit/s: ";
  switch (change.cause) {
    case EstimateCause::kDelay:
      text << "the delay trend (a queue of " << change.queue_ms << " ms";
      if (change.link_bps) text << ", the link carried " << Kbps(*change.link_bps) << " kbit/s";
      text << ")";
      break;
    case EstimateCause::kDelayAppLimited:
      text << "the delay trend (a queue of " << change.queue_ms << " ms) while the encoder sent";
      if (change.sent_bps) text << " " << Kbps(*change.sent_bps) << " kbit/s,";
      text << " well below the estimate: a share of the estimate, not what got through";
      break;
    case EstimateCause::kLoss:
      // lost_share is a fraction of one: 0.126 prints as 13 %.
      text << "loss (" << std::lround(change.lost_share * 100) << " % of the packets)";
      break;
    case EstimateCause::kProbe:
      text << "a probe's result";
      break;
    case EstimateCause::kBounds:
      text << "the order's bounds";
      break;
    case EstimateCause::kGrowth:
      text << "growth while the queue stays flat and almost nothing is lost";
      break;
  }
  return text.str();
}

void EstimateLog::Note(const EstimateChange& change) {
  if (change.cause == EstimateCause::kGrowth && change.to_bps > change.from_bps) {
    // Only the first step sets the start time and from_bps; later ones move to_bps alone. Steps
    // 1000 -> 1050 and 1050 -> 1100 thus come out as one rise, 1000 -> 1100.
    if (!growth_) growth_ = Growth{change.at_ms, change.from_bps, change.to_bps};
    growth_->to_bps = change.to_bps;
    return;
  }
  FlushGrowth();
  pending_.push_back(Text(change));
}

void EstimateLog::NoteProbe(const ProbeOutcome& outcome, std::int64_t estimate_bps) {
  FlushGrowth();
  std::ostringstream text;
  text << "bandwidth probe at " << Kbps(outcome.target_bps) << " kbit/s: ";
  // Zero stands for a probe without a result, not for a measured rate.
  if (outcome.found_bps == 0) {
    text << "too little of it was reported to tell";
  } else {
    text << "the link carried " << Kbps(outcome.found_bps) << " kbit/s";
  }
  text << "; the estimate is " << Kbps(estimate_bps) << " kbit/s";
  pending_.push_back(text.str());
}

void EstimateLog::NoteDrain(std::int64_t asked_bps, std::int64_t estimate_bps, std::int64_t queue_ms) {
  FlushGrowth();
  std::ostringstream text;
  text << "bandwidth: the encoder gets " << Kbps(asked_bps) << " kbit/s, below the estimate of "
       << Kbps(estimate_bps) << " kbit/s, while a queue of " << queue_ms << " ms drains";
  pending_.push_back(text.str());
}

void EstimateLog::FlushGrowth() {
  if (!growth_) return;
  std::ostringstream text;
  text << "bandwidth estimate raised " << Kbps(growth_->from_bps) << " -> " << Kbps(growth_->to_bps)
       << " kbit/s: growth while the queue stays flat and almost nothing is lost";
  pending_.push_back(text.str());
  growth_.reset();
}

std::vector<std::string> EstimateLog::TakeLines(std::int64_t now_ms) {
  // Growth with no other event after it is closed here, a second after its first step; otherwise
  // it would stay open.
  if (growth_ && now_ms - growth_->since_ms >= kGrowthLineMs) FlushGrowth();
  // The oldest lines go first: of 23 waiting, 3 are dropped and the newest 20 stay.
  while (pending_.size() > kMostPending) {
    pending_.pop_front();
    ++dropped_;
  }
  while (!written_ms_.empty() && now_ms - written_ms_.front() >= 1000) written_ms_.pop_front();
  std::vector<std::string> lines;
  // Each released line holds its place for 1000 ms. After five lines at time 0, a call at 999
  // releases none and one at 1000 can release five more.
  while (!pending_.empty() && written_ms_.size() < kMostLinesPerSecond) {
    std::string line = std::move(pending_.front());
    pending_.pop_front();
    // The count goes on the first line released after the drop and is then cleared, so a dropped
    // line is counted once; with no room now, it waits for a later call.
    if (dropped_ > 0) {
      line += " (" + std::to_string(dropped_) + " earlier changes not logged)";
      dropped_ = 0;
    }
    lines.push_back(std::move(line));
    written_ms_.push_back(now_ms);
  }
  return lines;
}

}  // namespace jq
