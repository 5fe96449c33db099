#pragma once
// The rate the path to the peer carries, from the peer's own feedback: the
// lower of a delay-based rate (the queue's trend, see DelayTrend and
// AimdRateControl) and a loss-based one (a cut by half the share lost when
// more than a tenth goes missing, growth while almost nothing does), within
// the bounds set; probes of the link (ProbeController) raise both.
// Transport-wide feedback gives both; a peer that sends only receiver
// reports gives the loss alone. A queue that grows fast while the link
// delivers far less than it is given is overuse at once, before the trend
// has built up. Loss while a queue stands is that queue's overflow: it
// comes no sooner than the cut for the queue could show, and cuts to no
// less than four fifths of what the link carried.
//
// Besides the estimate, the rate for the encoder: while the encoder fills
// the estimate and a queue stands, less than the estimate, so that the
// queue drains within about half a second rather than at the slow pace of
// the small margin the estimate leaves below the link.
//
// Every change of the estimate is kept with its cause, for the log. Not
// thread-safe: its owner serialises the calls.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "libs/rtc_engine/AimdRateControl.h"
#include "libs/rtc_engine/DelayTrend.h"
#include "libs/rtc_engine/PacketFeedback.h"

namespace jq {

enum class EstimateCause {
  kGrowth,          // the queue stays flat and almost nothing is lost
  kDelay,           // a growing queue: cut to what the link carried
  kDelayAppLimited, // a growing queue while the encoder sent well below the estimate
  kLoss,            // more than a tenth lost
  kProbe,           // a probe found the link carries more
  kBounds,          // the order's bounds changed
};

struct EstimateChange {
  std::int64_t at_ms = 0;
  std::int64_t from_bps = 0;
  std::int64_t to_bps = 0;
  EstimateCause cause = EstimateCause::kGrowth;
  std::int64_t queue_ms = 0;               // the delay causes
  std::optional<std::int64_t> link_bps;     // kDelay: what the link carried
  std::optional<std::int64_t> sent_bps;     // kDelayAppLimited: what the encoder sent
  double lost_share = 0;                    // kLoss
};

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(std::int64_t start_bps);

  void SetBounds(std::int64_t min_bps, std::int64_t max_bps, std::int64_t now_ms = 0);
  // One transport-wide feedback report, its packets in the order sent.
  void OnFeedback(const std::vector<PacketFeedback>& packets, std::int64_t now_ms);
  // The round trip, from the peer's receiver reports.
  void OnRoundTrip(std::int64_t rtt_ms);
  // The share lost by the peer's latest receiver report (0 to 1); used only
  // while no transport-wide feedback comes.
  void OnReceiverLoss(double fraction, std::int64_t now_ms);
  // A probe found the link carries `bps`: the estimate rises to it when lower.
  void OnProbe(std::int64_t bps, std::int64_t now_ms);
  // The rate last asked of the encoder (the target told).
  void SetAskedBps(std::int64_t bps) { asked_bps_ = bps; }

  std::int64_t EstimateBps() const;
  // The rate for the encoder: the estimate, less while a queue drains.
  std::int64_t TargetBps() const;
  // The rate that reached the peer over the last half second.
  std::optional<std::int64_t> AckedBps() const;
  // The rate sent over the last half second of the packets reported.
  std::optional<std::int64_t> SentBps() const;
  // The rate at which the latest packets that had waited in a queue left it:
  // while a queue stands, the link's own rate.
  std::optional<std::int64_t> LinkBps() const;
  // Whether the encoder sends well below the rate asked of it: a calm
  // picture, whose rate says nothing of the link.
  bool AppLimited() const;
  // How long it has been so, by the latest report; 0 when it is not.
  std::int64_t AppLimitedForMs() const;
  // The queue the stream has built on the path.
  std::int64_t QueueDelayMs() const { return trend_.QueueDelayMs(); }
  BandwidthUsage Usage() const { return usage_; }
  // When the estimate was last cut (delay or loss).
  std::optional<std::int64_t> LastCutMs() const { return last_cut_ms_; }
  // Whether the loss of the latest reports lies above what lets it grow.
  bool Lossy() const { return lossy_; }

  // The changes of the estimate since the last call, oldest first.
  std::vector<EstimateChange> TakeChanges();

 private:
  struct Arrival {
    std::int64_t arrival_us;
    std::uint32_t size;
    bool queued;  // it had waited in a queue
  };

  void NoteSent(std::int64_t send_us, std::uint32_t size);
  void NoteArrival(std::int64_t arrival_us, std::uint32_t size, bool queued);
  void CountLoss(std::size_t sent, std::size_t lost, std::int64_t now_ms);
  void OnLoss(double fraction, std::int64_t now_ms);
  double DrainShare() const;
  void Record(EstimateChange change);

  std::int64_t min_bps_ = 0;
  std::int64_t max_bps_;
  DelayTrend trend_;
  AimdRateControl delay_rate_;
  BandwidthUsage usage_ = BandwidthUsage::kNormal;
  std::int64_t rtt_ms_;
  std::optional<std::int64_t> feedback_ms_;
  std::optional<std::int64_t> last_cut_ms_;
  std::optional<std::int64_t> asked_bps_;
  std::optional<std::int64_t> app_limited_since_ms_;
  std::int64_t app_limited_for_ms_ = 0;
  // Loss.
  double loss_rate_bps_;
  std::optional<std::int64_t> loss_counted_from_ms_;
  std::size_t sent_counted_ = 0;
  std::size_t lost_counted_ = 0;
  std::optional<std::int64_t> loss_updated_ms_;
  std::optional<std::int64_t> loss_cut_ms_;
  bool lossy_ = false;
  // Arrivals of the last half second, on the peer's clock.
  std::deque<Arrival> arrivals_;
  std::uint64_t arrival_bytes_ = 0;
  std::optional<std::int64_t> newest_arrival_us_;
  // Packets reported of the last half second, by their send time.
  std::deque<std::pair<std::int64_t, std::uint32_t>> sends_;
  std::uint64_t sent_bytes_ = 0;
  std::optional<std::int64_t> newest_send_us_;
  std::vector<EstimateChange> changes_;
};

}  // namespace jq
