/*
 * Converts between trace entries and their one-line text, and appends such lines to a file.
 * Writing and parsing a feedback report mirror each other: both carry a running send time and a
 * running arrival time through the packets, so a packet's times can only be read with those before
 * it. Parsing is all or nothing, giving no entry when a needed field cannot be read. The recorder
 * formats with TraceLine and holds its lock only for the file.
 */
#include "libs/rtc_engine/FeedbackTrace.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace jq {

namespace {

constexpr char kLost[] = "x";
constexpr char kNone[] = "-";

// The words are views into the line, so its text must outlive them. Runs of blanks give no empty
// words.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    // The last word has no blank after it; the search then gives npos, which min turns into the
    // line's end.
    const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

template <class Number>
std::optional<Number> NumberOf(std::string_view word) {
  Number value{};
  const char* end = word.data() + word.size();
  const auto result = std::from_chars(word.data(), end, value);
  // The number must fill the whole word and fit its type: "12x" and an empty word are refused, as
  // is "-5" for an unsigned size.
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

// Gives nothing both for "-" and for a word that is no number; the caller has to tell the two
// apart.
std::optional<double> FractionOf(std::string_view word) {
  if (word == kNone) return std::nullopt;
  // std::from_chars for double needs a newer library than the oldest we build on.
  std::istringstream in{std::string(word)};
  double value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// "<send step>:<arrival step or x>:<size>"
std::optional<PacketFeedback> PacketOf(std::string_view word, std::int64_t& send_us,
                                       std::optional<std::int64_t>& arrival_us) {
  const std::size_t first = word.find(':');
  // A missing first colon is passed on as npos, so the one check below covers both colons.
  const std::size_t second = first == std::string_view::npos ? first : word.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto send_step = NumberOf<std::int64_t>(word.substr(0, first));
  const std::string_view arrival_word = word.substr(first + 1, second - first - 1);
  const auto size = NumberOf<std::uint32_t>(word.substr(second + 1));
  if (!send_step || !size) return std::nullopt;
  PacketFeedback packet;
  // The send time moves on for a lost packet too, since the next step counts from it. From 5000,
  // the packets "0:0:1200 250:x:1200 250:400:800" were sent at 5000, 5250 and 5500; with a first
  // arrival of 9000 they arrived at 9000, not at all, and at 9400.
  send_us += *send_step;
  packet.send_us = send_us;
  packet.size = *size;
  if (arrival_word != kLost) {
    const auto arrival_step = NumberOf<std::int64_t>(arrival_word);
    // A step needs a time to count from: when the report's first arrival is "x", every packet in
    // it must be lost.
    if (!arrival_step || !arrival_us) return std::nullopt;
    *arrival_us += *arrival_step;
    packet.arrival_us = *arrival_us;
  }
  return packet;
}

std::optional<TraceEntry> FeedbackOf(const std::vector<std::string_view>& words) {
  // Four words are a report without packets, which is accepted.
  if (words.size() < 4) return std::nullopt;
  const auto now_ms = NumberOf<std::int64_t>(words[1]);
  auto send_us = NumberOf<std::int64_t>(words[2]);
  std::optional<std::int64_t> arrival_us;
  if (words[3] != kLost) {
    arrival_us = NumberOf<std::int64_t>(words[3]);
    if (!arrival_us) return std::nullopt;
  }
  // Checked before the loop, which uses the send time as its running base.
  if (!now_ms || !send_us) return std::nullopt;
  TraceEntry entry;
  entry.now_ms = *now_ms;
  for (std::size_t i = 4; i < words.size(); ++i) {
    const auto packet = PacketOf(words[i], *send_us, arrival_us);
    // One unreadable packet voids the whole report, because the times after it would build on a
    // missing step.
    if (!packet) return std::nullopt;
    entry.packets.push_back(*packet);
  }
  return entry;
}

std::optional<TraceEntry> ReceiverReportOf(const std::vector<std::string_view>& words) {
  if (words.size() != 4) return std::nullopt;
  const auto now_ms = NumberOf<std::int64_t>(words[1]);
  if (!now_ms) return std::nullopt;
  TraceEntry entry;
  entry.kind = TraceEntry::Kind::kReceiverReport;
  entry.now_ms = *now_ms;
  entry.fraction_lost = FractionOf(words[2]);
  // An absent fraction is fine, an unreadable one refuses the line.
  if (words[2] != kNone && !entry.fraction_lost) return std::nullopt;
  if (words[3] != kNone) {
    entry.rtt_ms = NumberOf<std::int64_t>(words[3]);
    if (!entry.rtt_ms) return std::nullopt;
  }
  return entry;
}

void WriteFeedback(const TraceEntry& entry, std::ostream& out) {
  out << "F " << entry.now_ms;
  // The arrival base is the first packet that arrived, which need not be the first packet sent.
  // Its own step is then 0, and the lost ones before it need no base.
  const auto first_arrived = std::find_if(entry.packets.begin(), entry.packets.end(),
                                          [](const PacketFeedback& p) { return p.arrival_us.has_value(); });
  // Without packets the send base is written as 0 and the arrival base as "x", which still parses.
  std::int64_t send_us = entry.packets.empty() ? 0 : entry.packets.front().send_us;
  std::optional<std::int64_t> arrival_us;
  if (first_arrived != entry.packets.end()) arrival_us = first_arrived->arrival_us;
  out << ' ' << send_us << ' ';
  if (arrival_us) {
    out << *arrival_us;
  } else {
    out << kLost;
  }
  for (const PacketFeedback& packet : entry.packets) {
    out << ' ' << packet.send_us - send_us << ':';
    send_us = packet.send_us;
    if (packet.arrival_us) {
      // arrival_us is set here: a packet with an arrival means the search above found one.
      out << *packet.arrival_us - *arrival_us;
      arrival_us = packet.arrival_us;
    } else {
      out << kLost;
    }
    out << ':' << packet.size;
  }
}

}  // namespace

std::string TraceLine(const TraceEntry& entry) {
  std::ostringstream out;
  switch (entry.kind) {
    case TraceEntry::Kind::kFeedback:
      WriteFeedback(entry, out);
      break;
    case TraceEntry::Kind::kReceiverReport:
      out << "R " << entry.now_ms << ' ';
      if (entry.fraction_lost) {
        out << *entry.fraction_lost;
      } else {
        out << kNone;
      }
      out << ' ';
      if (entry.rtt_ms) {
        out << *entry.rtt_ms;
      } else {
        out << kNone;
      }
      break;
    case TraceEntry::Kind::kMark:
      out << '#' << entry.text;
      break;
  }
  return out.str();
}

std::optional<TraceEntry> ParseTraceLine(std::string_view line) {
  // Tested before the line is split, so a mark keeps its blanks exactly; the "#" must be the very
  // first character.
  if (!line.empty() && line.front() == '#') {
    TraceEntry entry;
    entry.kind = TraceEntry::Kind::kMark;
    entry.text = std::string(line.substr(1));
    return entry;
  }
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) return std::nullopt;
  if (words[0] == "F") return FeedbackOf(words);
  if (words[0] == "R") return ReceiverReportOf(words);
  return std::nullopt;
}

FeedbackRecorder::FeedbackRecorder(const std::string& path) : out_(path, std::ios::trunc) {}

void FeedbackRecorder::Record(const TraceEntry& entry) {
  // Formatted outside the lock, so that threads wait for each other only while writing; the lock
  // keeps their lines whole.
  const std::string line = TraceLine(entry);
  std::lock_guard<std::mutex> guard(lock_);
  if (!out_.is_open()) return;
  out_ << line << '\n';
  // Flushed at once: the agent under test may be ended without a word.
  out_.flush();
}

}  // namespace jq
