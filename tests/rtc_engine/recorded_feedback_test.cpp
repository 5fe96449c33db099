// The rate adaptation replayed on feedback recorded from real runs of the
// impaired-link tests (headless Chromium over a veth pair, see
// tests/rtc_browser/link_test.py --record-feedback): each file holds the
// peer's transport-wide feedback and receiver reports as the engine heard
// them, and marks of when the link changed. The replay is open-loop (the
// recorded stream followed the engine's rates of that run), so it checks
// what the estimate makes of a real path's delays, losses and feedback
// spacing: a cap must bring it to or below the cap within 5 s, and once the
// cap goes it must climb back to the order's default; on a run whose
// stream followed an estimate that landed near the cap, it must land there
// too (80 % of the cap within 3 s, never below half, nor the rate asked
// while the first queue drains); an outage, told of in one report of nearly
// all packets lost, costs one cut and no more; a calm picture's moment of
// cross traffic leaves its estimate well above the floor, so that the busy
// picture that follows gets the order's default at once. Probes cannot be
// replayed (the replay pads no frames): the recorded padding is only more
// traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/rtc_engine/FeedbackTrace.h"
#include "libs/rtc_engine/RateAdaptation.h"

namespace {

using jq::TraceEntry;

struct Recording {
  std::vector<TraceEntry> entries;
  std::map<std::string, std::int64_t> marks;  // "# mark <name> <ms>"
};

Recording Load(const std::string& name) {
  Recording recording;
  std::ifstream in(std::string(ZEB_RTC_ENGINE_TEST_DIR) + "/" + name);
  EXPECT_TRUE(in.is_open()) << name;
  int line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    const auto entry = jq::ParseTraceLine(line);
    EXPECT_TRUE(entry.has_value()) << name << ":" << line_number << " cannot be read";
    if (!entry) continue;
    if (entry->kind != TraceEntry::Kind::kMark) {
      recording.entries.push_back(*entry);
      continue;
    }
    std::istringstream words(entry->text);
    std::string word, mark;
    std::int64_t at = 0;
    if (words >> word >> mark >> at && word == "mark") recording.marks[mark] = at;
  }
  return recording;
}

jq::BitrateConfig Order(std::int32_t min_kbps, std::int32_t start_kbps, std::int32_t max_kbps) {
  jq::BitrateConfig order;
  order.min_kbps = min_kbps;
  order.start_kbps = start_kbps;
  order.max_kbps = max_kbps;
  return order;
}

struct Step {
  std::int64_t at_ms;
  std::int32_t estimate_kbps;
};

struct Replay {
  std::vector<Step> estimates;
  std::vector<Step> told;

  std::int32_t Highest(std::int64_t from_ms, std::int64_t to_ms) const {
    std::int32_t highest = 0;
    for (const Step& s : estimates) {
      if (s.at_ms >= from_ms && s.at_ms < to_ms) highest = std::max(highest, s.estimate_kbps);
    }
    return highest;
  }
  std::optional<std::int64_t> FirstTold(std::int32_t at_least_kbps, std::int64_t from_ms) const {
    for (const Step& s : told) {
      if (s.at_ms >= from_ms && s.estimate_kbps >= at_least_kbps) return s.at_ms;
    }
    return std::nullopt;
  }
};

Replay ReplayOf(const Recording& recording, const jq::BitrateConfig& order) {
  jq::RateAdaptation adaptation(order);
  Replay replay;
  for (const TraceEntry& entry : recording.entries) {
    const std::optional<std::int32_t> told =
        entry.kind == TraceEntry::Kind::kFeedback
            ? adaptation.OnFeedback(entry.packets, entry.now_ms)
            : adaptation.OnReceiverReport(entry.fraction_lost, entry.rtt_ms, entry.now_ms);
    if (told) replay.told.push_back({entry.now_ms, *told});
    replay.estimates.push_back({entry.now_ms, adaptation.Figures().estimate_kbps});
  }
  return replay;
}

TEST(RecordedFeedback, ACapBringsTheEstimateToItAndItsEndLetsItClimbBack) {
  struct Case {
    const char* file;
    jq::BitrateConfig order;
    std::int32_t cap_kbps;
    std::int32_t climb_to_kbps;  // the order's default, the ceiling
  };
  const std::vector<Case> cases = {
      {"capped_link_feedback.txt", Order(500, 6000, 9000), 2000, 6000},  // the run's own order
      {"capped_link_feedback.txt", Order(1000, 6000, 9000), 2000, 6000},  // a higher floor
      {"capped_link_feedback.txt", Order(500, 4000, 9000), 2000, 4000},  // a lower default
      {"capped_link_settled_feedback.txt", Order(500, 6000, 9000), 2000, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ", order " << c.order.min_kbps << "/" << c.order.start_kbps << "/"
                                    << c.order.max_kbps);
    const Recording recording = Load(c.file);
    ASSERT_EQ(recording.marks.count("capped"), 1u);
    ASSERT_EQ(recording.marks.count("lifted"), 1u);
    const std::int64_t capped = recording.marks.at("capped");
    const std::int64_t lifted = recording.marks.at("lifted");
    const Replay replay = ReplayOf(recording, c.order);
    ASSERT_FALSE(replay.estimates.empty());

    EXPECT_EQ(replay.Highest(0, capped), c.climb_to_kbps) << "the open link before the cap carried the default";
    EXPECT_LE(replay.Highest(capped + 5000, lifted), c.cap_kbps) << "above the cap from 5 s after it on";
    for (const Step& s : replay.estimates) {
      ASSERT_GE(s.estimate_kbps, c.order.min_kbps) << "below the order's floor at " << s.at_ms << " ms";
      ASSERT_LE(s.estimate_kbps, c.climb_to_kbps) << "above the order's default at " << s.at_ms << " ms";
    }
    const auto back = replay.FirstTold(c.climb_to_kbps, lifted);
    ASSERT_TRUE(back.has_value()) << "the rate told never climbed back after the cap";
    EXPECT_LE(*back - lifted, 15000);
  }
}

TEST(RecordedFeedback, OnARunThatFollowedItTheEstimateLandsNearTheCapAndNeverFallsBelowHalf) {
  constexpr std::int32_t kCapKbps = 2000;
  const Recording recording = Load("capped_link_settled_feedback.txt");
  const std::int64_t capped = recording.marks.at("capped");
  const std::int64_t lifted = recording.marks.at("lifted");
  const Replay replay = ReplayOf(recording, Order(500, 6000, 9000));
  std::optional<std::int64_t> settled;  // since when the estimate stayed at 80 % of the cap or more
  for (const Step& s : replay.estimates) {
    if (s.at_ms < capped || s.at_ms >= lifted) continue;
    EXPECT_GE(s.estimate_kbps, kCapKbps / 2) << "the estimate at " << s.at_ms << " ms";
    if (s.estimate_kbps < kCapKbps * 8 / 10) settled.reset();
    if (s.estimate_kbps >= kCapKbps * 8 / 10 && !settled) settled = s.at_ms;
  }
  ASSERT_TRUE(settled.has_value());
  EXPECT_LE(*settled - capped, 3000);
  for (const Step& s : replay.told) {
    if (s.at_ms >= capped && s.at_ms < lifted) {
      EXPECT_GE(s.estimate_kbps, kCapKbps / 2) << "told at " << s.at_ms << " ms";
    }
  }
}

TEST(RecordedFeedback, ACalmPicturesMomentOfCrossTrafficLeavesTheBusyPictureTheDefault) {
  const Recording recording = Load("calm_then_busy_feedback.txt");
  const std::int64_t busy = recording.marks.at("busy");
  const Replay replay = ReplayOf(recording, Order(500, 6000, 9000));
  for (const Step& s : replay.estimates) {
    ASSERT_GE(s.estimate_kbps, 6000 / 2) << "the calm picture's estimate fell at " << s.at_ms << " ms";
  }
  const auto at_default = replay.FirstTold(6000 * 8 / 10, busy);
  ASSERT_TRUE(at_default.has_value());
  // The last rate told before the change may already be it.
  std::int32_t before = 0;
  for (const Step& s : replay.told) {
    if (s.at_ms < busy) before = s.estimate_kbps;
  }
  EXPECT_TRUE(before >= 6000 * 8 / 10 || *at_default - busy <= 1000);
}

TEST(RecordedFeedback, AnOutageCostsOneCutAndTheRateComesBack) {
  const Recording recording = Load("link_outage_feedback.txt");
  ASSERT_EQ(recording.marks.count("restored"), 1u);
  const std::int64_t restored = recording.marks.at("restored");
  const Replay replay = ReplayOf(recording, Order(500, 6000, 9000));
  EXPECT_EQ(replay.Highest(0, restored), 6000);
  std::vector<std::int32_t> told;
  for (const Step& s : replay.told) {
    if (s.at_ms >= restored) told.push_back(s.estimate_kbps);
  }
  ASSERT_FALSE(told.empty()) << "the outage's losses changed nothing";
  // Half the rate at most for a report of all packets lost, however many.
  EXPECT_GE(told.front(), 3000);
  EXPECT_LT(told.front(), 6000);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end())) << "a second cut after the first";
  const auto back = replay.FirstTold(6000, restored);
  ASSERT_TRUE(back.has_value()) << "the rate never came back after the outage";
  EXPECT_LE(*back - restored, 5000);
}

}  // namespace
