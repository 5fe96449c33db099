#pragma once
// Probes of the link. While the encoder sends well below the estimate (a
// calm picture: what gets through says nothing of the link) and the
// estimate lies below its ceiling after a cut, nothing the stream sends can
// show that the link carries more: the estimate would stay where the cut
// left it. A probe pads the video frames of a short window (a probe
// cluster) up to twice the estimate, at most the ceiling; the peer's
// feedback on the window's packets then says what the link carried: the
// lower of the rate they were sent at and the rate they arrived at. A probe
// the link carried whole lets the estimate rise to the probe's rate and the
// next probe follow soon; one it did not carries the estimate to just below
// what arrived, and the next waits longer each time.
//
// The window is kept on the engine's clock, which is also the clock of the
// packets' send times (CLOCK_MONOTONIC). Not thread-safe: its owner
// serialises the calls.
#include <cstdint>
#include <optional>
#include <vector>

#include "libs/rtc_engine/PacketFeedback.h"

namespace jq {

// What the estimate is and how the path fares, for the choice to probe.
struct ProbeConditions {
  std::int64_t estimate_bps = 0;
  std::int64_t ceiling_bps = 0;
  bool app_limited = false;
  // No queue stands, nothing overuses the link, almost nothing is lost.
  bool quiet = false;
  std::optional<std::int64_t> last_cut_ms;
};

struct ProbeOutcome {
  std::int64_t target_bps = 0;  // what the window was padded to
  std::int64_t found_bps = 0;   // what the link carried of it (0: too little reported to tell)
  std::int64_t raise_to_bps = 0;  // what the estimate may rise to (0: nothing)
};

class ProbeController {
 public:
  // On each report: arms a probe when the conditions call for one.
  void Consider(const ProbeConditions& conditions, std::int64_t now_ms);
  // The filler bytes to add to a video frame of `bytes` handed over now;
  // 0 outside a probe's window.
  std::uint32_t PaddingFor(std::uint32_t bytes, std::int64_t now_ms);
  // A report of the peer's feedback; a finished probe's outcome once every
  // packet of its window is reported (or it waited too long for them).
  std::optional<ProbeOutcome> OnFeedback(const std::vector<PacketFeedback>& packets, std::int64_t now_ms);

 private:
  enum class State { kIdle, kArmed, kPadding, kAwaiting };

  ProbeOutcome Evaluate() const;
  std::optional<ProbeOutcome> Finish(std::int64_t now_ms);

  State state_ = State::kIdle;
  std::int64_t target_bps_ = 0;
  std::int64_t started_ms_ = 0;
  std::int64_t last_padded_ms_ = 0;
  double budget_bits_ = 0;
  std::optional<std::int64_t> last_frame_ms_;
  std::vector<PacketFeedback> window_;
  std::int64_t next_probe_ms_ = 0;
  std::int64_t backoff_ms_ = 0;
  std::optional<std::int64_t> cut_seen_ms_;
};

}  // namespace jq
