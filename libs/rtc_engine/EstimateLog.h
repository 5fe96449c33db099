#pragma once
// The log's account of the bandwidth estimate: every cut and every rise
// once, with its cause (the delay trend, loss, a probe's result, the
// order's bounds), and each drain of a queue that asks the encoder for less
// than the estimate, so that an operator tells an estimate held down by a
// bad link from one stranded by a quiet picture. Growth comes in many small
// steps and is told as one line a second at most; every other change and
// each probe is a line of its own, no more than a few a second (the rest
// are counted in the next line). Not thread-safe: its owner serialises the
// calls.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "libs/rtc_engine/BandwidthEstimator.h"
#include "libs/rtc_engine/ProbeController.h"

namespace jq {

class EstimateLog {
 public:
  void Note(const EstimateChange& change);
  // A probe's outcome, with the estimate it left.
  void NoteProbe(const ProbeOutcome& outcome, std::int64_t estimate_bps);
  // The encoder asked for less than the estimate while a queue drains
  // (once a drain, when it begins).
  void NoteDrain(std::int64_t asked_bps, std::int64_t estimate_bps, std::int64_t queue_ms);
  // The lines due by now.
  std::vector<std::string> TakeLines(std::int64_t now_ms);

  static std::string Text(const EstimateChange& change);

 private:
  struct Growth {
    std::int64_t since_ms;
    std::int64_t from_bps;
    std::int64_t to_bps;
  };

  void FlushGrowth();

  std::optional<Growth> growth_;
  std::deque<std::string> pending_;
  std::deque<std::int64_t> written_ms_;  // when the lines of the last second were written
  std::size_t dropped_ = 0;
};

}  // namespace jq
