// The probes alone: when one starts (a calm picture below the ceiling on a
// quiet path, not too soon after a cut or a probe the link did not carry),
// how the frames of its window are padded up to its rate, and what the
// feedback on the window's packets makes of it.
#include "libs/rtc_engine/ProbeController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr std::int64_t kFrameMs = 16;
constexpr std::uint32_t kCalmFrameBytes = 100;
constexpr std::int64_t kPeerClockOffsetUs = 555000000;

jq::ProbeConditions Calm(std::int64_t estimate_bps) {
  jq::ProbeConditions conditions;
  conditions.estimate_bps = estimate_bps;
  conditions.ceiling_bps = 6000000;
  conditions.app_limited = true;
  conditions.quiet = true;
  return conditions;
}

// Calm frames every 16 ms through a link of `capacity_bps`, in packets of
// at most 1200 bytes, 20 ms on the way; the peer's feedback every 50 ms.
// Runs until the probe's outcome comes, or `to_ms`.
class Stream {
 public:
  Stream(jq::ProbeController& probes, std::int64_t capacity_bps) : probes_(probes), capacity_bps_(capacity_bps) {}

  std::optional<jq::ProbeOutcome> Run(std::int64_t from_ms, std::int64_t to_ms) {
    for (std::int64_t now = from_ms; now < to_ms; ++now) {
      if (now % kFrameMs == 0) Frame(now);
      if (now % 50 == 0) {
        std::vector<jq::PacketFeedback> report;
        while (!sent_.empty() && *sent_.front().arrival_us - kPeerClockOffsetUs <= now * 1000) {
          report.push_back(sent_.front());
          sent_.erase(sent_.begin());
        }
        if (const auto outcome = probes_.OnFeedback(report, now)) {
          outcome_ms = now;
          return outcome;
        }
      }
    }
    return std::nullopt;
  }

  std::uint64_t padded_bytes = 0;
  std::int64_t outcome_ms = 0;

 private:
  void Frame(std::int64_t now_ms) {
    const std::uint32_t padding = probes_.PaddingFor(kCalmFrameBytes, now_ms);
    padded_bytes += padding;
    for (std::uint32_t left = kCalmFrameBytes + padding; left > 0;) {
      jq::PacketFeedback packet;
      packet.send_us = now_ms * 1000;
      packet.size = std::min<std::uint32_t>(left, 1200);
      left -= packet.size;
      link_free_us_ = std::max(link_free_us_, packet.send_us) + std::int64_t{packet.size} * 8 * 1000000 / capacity_bps_;
      packet.arrival_us = kPeerClockOffsetUs + link_free_us_ + 20000;
      sent_.push_back(packet);
    }
  }

  jq::ProbeController& probes_;
  const std::int64_t capacity_bps_;
  std::int64_t link_free_us_ = 0;
  std::vector<jq::PacketFeedback> sent_;
};

TEST(ProbeController, ProbesACalmPictureBelowTheCeilingOnAQuietPathNotTooSoonAfterACut) {
  struct Case {
    const char* name;
    jq::ProbeConditions conditions;
    bool probes;
  };
  std::vector<Case> cases = {{"calm, half the ceiling", Calm(3000000), true}};
  cases.push_back({"the encoder fills the estimate", Calm(3000000), false});
  cases.back().conditions.app_limited = false;
  cases.push_back({"a queue stands", Calm(3000000), false});
  cases.back().conditions.quiet = false;
  cases.push_back({"at the ceiling's 95 %", Calm(5700000), false});
  cases.push_back({"a cut 900 ms ago", Calm(3000000), false});
  cases.back().conditions.last_cut_ms = 10100;
  cases.push_back({"a cut a second ago", Calm(3000000), true});
  cases.back().conditions.last_cut_ms = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jq::ProbeController probes;
    probes.PaddingFor(kCalmFrameBytes, 10984);
    probes.Consider(c.conditions, 11000);
    EXPECT_EQ(probes.PaddingFor(kCalmFrameBytes, 11000) > 0, c.probes);
  }
}

// Twice the estimate, at most the ceiling, over a window of 250 ms.
TEST(ProbeController, PadsTheFramesOfItsWindowUpToTwiceTheEstimate) {
  for (const auto& [estimate_bps, target_bps] : {std::pair{1000000, 2000000}, std::pair{4000000, 6000000}}) {
    SCOPED_TRACE(testing::Message() << "estimate " << estimate_bps);
    jq::ProbeController probes;
    probes.Consider(Calm(estimate_bps), 0);
    Stream stream(probes, 100000000);
    const auto outcome = stream.Run(0, 2000);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->target_bps, target_bps);
    // The window's frames, padding and all, came to the target's rate.
    const double frames = 250.0 / kFrameMs;
    const double sent_bits = (static_cast<double>(stream.padded_bytes) + frames * kCalmFrameBytes) * 8;
    EXPECT_NEAR(sent_bits, target_bps * 0.25, target_bps * 0.25 * 0.1);
  }
}

// The window's packets arrive: through a wide link as fast as they were
// sent, through a narrow one at its rate.
TEST(ProbeController, WhatTheLinkCarriedOfTheProbeIsWhatTheEstimateMayRiseTo) {
  {
    jq::ProbeController probes;
    probes.Consider(Calm(1000000), 0);
    const auto carried = Stream(probes, 100000000).Run(0, 2000);
    ASSERT_TRUE(carried.has_value());
    EXPECT_GE(carried->found_bps, 2000000 * 9 / 10);
    EXPECT_EQ(carried->raise_to_bps, 2000000);
  }
  {
    jq::ProbeController probes;
    probes.Consider(Calm(1000000), 0);
    const auto short_of_it = Stream(probes, 1300000).Run(0, 2000);
    ASSERT_TRUE(short_of_it.has_value());
    EXPECT_NEAR(static_cast<double>(short_of_it->found_bps), 1300000, 100000);
    EXPECT_NEAR(static_cast<double>(short_of_it->raise_to_bps), 0.9 * short_of_it->found_bps, 1000);
  }
}

// After a probe the link carried, the next may follow a moment later; after
// one it did not, a second later, then two, then four, and no longer.
TEST(ProbeController, AProbeTheLinkDidNotCarryPutsTheNextOffLongerEachTime) {
  const auto next_after = [](jq::ProbeController& probes, std::int64_t from_ms) {
    for (std::int64_t at = from_ms; at < from_ms + 10000; at += 10) {
      probes.Consider(Calm(1000000), at);
      if (probes.PaddingFor(kCalmFrameBytes, at) > 0) return at - from_ms;
    }
    return std::int64_t{-1};
  };
  jq::ProbeController wide;
  wide.Consider(Calm(1000000), 0);
  Stream carried(wide, 100000000);
  ASSERT_TRUE(carried.Run(0, 2000).has_value());
  EXPECT_EQ(next_after(wide, carried.outcome_ms), 200);

  jq::ProbeController narrow;
  narrow.Consider(Calm(1000000), 0);
  std::int64_t at = 0;
  std::vector<std::int64_t> waits;
  for (int probe = 0; probe < 4; ++probe) {
    Stream short_of_it(narrow, 1000000);
    ASSERT_TRUE(short_of_it.Run(at, at + 3000).has_value());
    waits.push_back(next_after(narrow, short_of_it.outcome_ms));
    at = short_of_it.outcome_ms + waits.back();
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 4000}));
}

TEST(ProbeController, AWindowWhosePacketsAreNotReportedEndsWithoutAResult) {
  jq::ProbeController probes;
  probes.Consider(Calm(1000000), 0);
  for (std::int64_t at = 0; at < 300; at += kFrameMs) probes.PaddingFor(kCalmFrameBytes, at);
  EXPECT_EQ(probes.OnFeedback({}, 1000), std::nullopt);
  const auto outcome = probes.OnFeedback({}, 2400);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->found_bps, 0);
  EXPECT_EQ(outcome->raise_to_bps, 0);
}

}  // namespace
