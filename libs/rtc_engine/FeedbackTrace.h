#pragma once
// What the estimator heard from one peer, as text: one line per
// transport-wide feedback report and per receiver report, in the order they
// came, so that a real run's feedback can be replayed into the estimator.
//
//   F <now_ms> <send_us> <arrival_us> <packet> <packet> ...
//   R <now_ms> <fraction lost or -> <round trip ms or ->
//   # any other text
//
// A report's first two figures are its first packet's times; each packet is
// "<send step>:<arrival step>:<size>", the steps in microseconds from the
// packet before it that has such a time ("x" for a lost packet's arrival).
// Steps keep the lines short: most packets of a frame leave together.
//
// The recorder writes these lines to a file; it serves tests only and runs
// only when the RTC configuration names a file.
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/rtc_engine/PacketFeedback.h"

namespace jq {

struct TraceEntry {
  enum class Kind { kFeedback, kReceiverReport, kMark };
  Kind kind = Kind::kFeedback;
  std::int64_t now_ms = 0;
  std::vector<PacketFeedback> packets;      // kFeedback
  std::optional<double> fraction_lost;      // kReceiverReport
  std::optional<std::int64_t> rtt_ms;       // kReceiverReport
  std::string text;                         // kMark: the text after "#"
};

std::string TraceLine(const TraceEntry& entry);
// Nothing for a line that is neither a report nor a "#" line.
std::optional<TraceEntry> ParseTraceLine(std::string_view line);

class FeedbackRecorder {
 public:
  // Writes to `path`, anew; a file that cannot be opened records nothing.
  explicit FeedbackRecorder(const std::string& path);

  bool IsOpen() const { return out_.is_open(); }
  void Record(const TraceEntry& entry);

 private:
  std::mutex lock_;
  std::ofstream out_;  // guarded by lock_
};

}  // namespace jq
