// The text form of recorded feedback: what is written reads back the same,
// lost packets included, a file written by the recorder reads back whole,
// and a damaged line is refused rather than misread.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "libs/rtc_engine/FeedbackTrace.h"
#include "support/temp_folder.h"

namespace {

using jq::PacketFeedback;
using jq::TraceEntry;

// An empty arrival time marks the packet as lost; its send time and size are still recorded.
PacketFeedback Packet(std::int64_t send_us, std::optional<std::int64_t> arrival_us, std::uint32_t size) {
  PacketFeedback packet;
  packet.send_us = send_us;
  packet.arrival_us = arrival_us;
  packet.size = size;
  return packet;
}

// Leaves the kind at its default, which is the one written as an "F" line.
TraceEntry Feedback(std::int64_t now_ms, std::vector<PacketFeedback> packets) {
  TraceEntry entry;
  entry.now_ms = now_ms;
  entry.packets = std::move(packets);
  return entry;
}

// Either figure may be absent, and absence has to survive the round trip as something other than
// zero. The packet list stays empty.
TraceEntry ReceiverReport(std::int64_t now_ms, std::optional<double> fraction, std::optional<std::int64_t> rtt_ms) {
  TraceEntry entry;
  entry.kind = TraceEntry::Kind::kReceiverReport;
  entry.now_ms = now_ms;
  entry.fraction_lost = fraction;
  entry.rtt_ms = rtt_ms;
  return entry;
}

void ExpectSame(const TraceEntry& read, const TraceEntry& written) {
  EXPECT_EQ(read.kind, written.kind);
  EXPECT_EQ(read.now_ms, written.now_ms);
  // The loop below indexes both lists by the same position, so a differing count must leave this
  // function first. It ends only the helper, and the calling test goes on.
  ASSERT_EQ(read.packets.size(), written.packets.size());
  for (std::size_t i = 0; i < read.packets.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "packet " << i);
    EXPECT_EQ(read.packets[i].send_us, written.packets[i].send_us);
    EXPECT_EQ(read.packets[i].arrival_us, written.packets[i].arrival_us);
    EXPECT_EQ(read.packets[i].size, written.packets[i].size);
  }
  EXPECT_EQ(read.fraction_lost, written.fraction_lost);
  EXPECT_EQ(read.rtt_ms, written.rtt_ms);
}

TEST(FeedbackTrace, WhatIsWrittenReadsBackTheSame) {
  // Larger than 32 bits can hold, so arrival times must be kept in 64 bits all the way through the
  // text.
  const std::int64_t peer = 4000000000;  // the peer's clock is its own
  const std::vector<TraceEntry> entries = {
      Feedback(1000, {Packet(10, peer + 500, 1188), Packet(10, peer + 620, 1188), Packet(16677, peer + 17100, 300)}),
      Feedback(1050, {Packet(20, std::nullopt, 1188), Packet(40, peer + 900, 1000), Packet(60, std::nullopt, 1000),
                      Packet(70, peer + 800, 90)}),  // lost ones, and one overtaken on the way
      Feedback(1100, {Packet(5, std::nullopt, 1188), Packet(6, std::nullopt, 1188)}),
      ReceiverReport(2000, 0.25, 31),
      ReceiverReport(3000, std::nullopt, std::nullopt),
  };
  for (const TraceEntry& entry : entries) {
    // The line gives the time, then the first packet's send and arrival times, then send step,
    // arrival step and size for each packet. For the first entry's third packet the steps are
    // 16677 - 10 = 16667 and 17100 - 620 = 16480.
    const std::string line = TraceLine(entry);
    SCOPED_TRACE(line);
    const auto read = jq::ParseTraceLine(line);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(read.has_value());
    ExpectSame(*read, entry);
  }
  // Steps keep a burst's line short: no absolute time after the first.
  EXPECT_EQ(TraceLine(entries[0]), "F 1000 10 4000000500 0:0:1188 0:120:1188 16667:16480:300");
}

TEST(FeedbackTrace, RefusesDamagedLines) {
  // Covers an empty line, missing fields, a packet without its size, words where numbers belong, a
  // surplus field and an unknown leading letter. None may give a partly filled entry.
  for (const char* line : {"", "F", "F 1000 10", "F 1000 10 20 0:0", "F 1000 10 20 0:0:big", "F 1000 10 x 0:5:100",
                           "F x 10 20 0:0:100", "R 1000 0.1", "R 1000 lots 20", "R 1000 0.1 20 extra", "Q 1 2 3"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(jq::ParseTraceLine(line).has_value());
  }
  // A line starting with "#" is not damage: it reads as a mark, and its text is everything after
  // the "#", the leading space included.
  const auto mark = jq::ParseTraceLine("# mark cap capped 123");
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->kind, TraceEntry::Kind::kMark);
  EXPECT_EQ(mark->text, " mark cap capped 123");
}

TEST(FeedbackTrace, TheRecorderWritesOneLineAnEntry) {
  zeb_test::TempFolder folder;
  const std::string path = (folder.path() / "feedback.txt").string();
  {
    // The inner scope destroys the recorder before the file is opened for reading, so the check
    // doesn't depend on output still being buffered.
    jq::FeedbackRecorder recorder(path);
    ASSERT_TRUE(recorder.IsOpen());
    recorder.Record(Feedback(5, {Packet(1, 2, 3)}));
    // A loss of 0.0 is written as plain "0", still distinct from an absent figure.
    recorder.Record(ReceiverReport(6, 0.0, 20));
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"F 5 1 2 0:0:3", "R 6 0 20"}));

  // The parent folder doesn't exist and the recorder doesn't create it, so opening fails.
  // Recording must then be harmless, letting callers skip the IsOpen check.
  jq::FeedbackRecorder nowhere((folder.path() / "no such folder" / "feedback.txt").string());
  EXPECT_FALSE(nowhere.IsOpen());
  nowhere.Record(Feedback(5, {Packet(1, 2, 3)}));  // and nothing breaks
}

}  // namespace
