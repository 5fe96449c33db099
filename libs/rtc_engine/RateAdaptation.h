#pragma once
// What the engine makes of its bandwidth estimate for one peer connection:
// the estimate kept within the order's bounds, the rate the agent's encoder
// is to take, told at most a few times a second, the probes that let the
// estimate rise while the picture is too calm to show what the link
// carries, and the log's account of each change.
//
// Bounds: the ceiling is the order's default rate (the rate the operator
// chose for a link that carries it; the encoder is never asked for more),
// and never above its maximum; the floor is the order's minimum, or a rate
// of our own when the order names none. The initialisation record gives the
// first figures, a bit-rate record of the agent later ones. A record whose
// minimum equals its maximum names no minimum (the agent's wrapper sends
// its maximum in both).
//
// Telling: the rate told is the estimate, less while a queue drains (see
// BandwidthEstimator::TargetBps). The first of a connection is told at once
// (the encoder may still run at the rate a previous connection left it),
// later ones when they differ from the last told by a twentieth or reach a
// bound: a cut no sooner than a quarter second after the last rate told,
// or at once when it takes a fifth or more; a rise no sooner than a
// second, or a quarter second when it only gives back what a drain took,
// or at once when a probe found the link carries it (a calm picture that
// turns busy gets the rate the link carries from its first frame).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/rtc_engine/BandwidthEstimator.h"
#include "libs/rtc_engine/EstimateLog.h"
#include "libs/rtc_engine/PacketFeedback.h"
#include "libs/rtc_engine/ProbeController.h"
#include "libs/rtc_engine/RtcEngine.h"

namespace jq {

struct RateFigures {
  std::int32_t estimate_kbps = 0;  // 0 while no order names a rate
  std::int32_t acked_kbps = 0;  // 0 while unknown
  std::int64_t queue_ms = 0;
};

class RateAdaptation {
 public:
  // Without `probe`, the estimate is never probed for (nothing pads the
  // frames).
  explicit RateAdaptation(const BitrateConfig& initial, bool probe = true);

  // A new order. Nothing to tell yet: the agent applies its order itself.
  void SetOrder(const BitrateConfig& order, std::int64_t now_ms = 0);
  // Each gives the rate to tell the agent now, if any.
  std::optional<std::int32_t> OnFeedback(const std::vector<PacketFeedback>& packets, std::int64_t now_ms);
  std::optional<std::int32_t> OnReceiverReport(std::optional<double> fraction_lost, std::optional<std::int64_t> rtt_ms,
                                               std::int64_t now_ms);
  // The filler bytes to add to a video frame of `bytes` handed over now: 0
  // unless a probe pads the frames.
  std::uint32_t PaddingFor(std::uint32_t bytes, std::int64_t now_ms);
  RateFigures Figures() const;
  // The log's lines on the estimate due by now.
  std::vector<std::string> TakeLogLines(std::int64_t now_ms);

 private:
  struct Bounds {
    std::int32_t min_kbps;
    std::int32_t ceiling_kbps;
  };
  static std::optional<Bounds> BoundsOf(const BitrateConfig& initial, const std::optional<BitrateConfig>& order);
  void ApplyBounds(std::int64_t now_ms);  // with lock_ held
  void Probe(const std::vector<PacketFeedback>& packets, std::int64_t now_ms);  // with lock_ held
  void TakeChanges();  // with lock_ held
  std::optional<std::int32_t> Tell(std::int64_t now_ms);  // with lock_ held

  mutable std::mutex lock_;
  const BitrateConfig initial_;
  const bool probe_;
  std::optional<BitrateConfig> order_;            // guarded by lock_
  std::optional<Bounds> bounds_;                   // guarded by lock_
  std::optional<BandwidthEstimator> estimator_;    // guarded by lock_
  ProbeController probes_;                         // guarded by lock_
  EstimateLog log_;                                // guarded by lock_
  std::optional<std::int32_t> told_kbps_;          // guarded by lock_
  std::optional<std::int64_t> told_ms_;            // guarded by lock_
  std::int64_t told_estimate_bps_ = 0;             // guarded by lock_: the estimate when last told
  bool probe_raised_ = false;                      // guarded by lock_: since the last rate told
  bool draining_ = false;                          // guarded by lock_: the rate told lies below the estimate
};

}  // namespace jq
