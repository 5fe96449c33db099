// The delay-based rate on its own, step by step on a clock the test sets.
#include "libs/rtc_engine/AimdRateControl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using Usage = jq::BandwidthUsage;
constexpr std::int64_t kRttMs = 100;

jq::AimdRateControl Control(std::int64_t start_bps, std::int64_t min_bps = 100000, std::int64_t max_bps = 20000000) {
  jq::AimdRateControl control(start_bps);
  control.SetBounds(min_bps, max_bps);
  return control;
}

TEST(AimdRateControl, FarFromAnyKnownCapacityTheRateGrowsByAQuarterASecond) {
  jq::AimdRateControl control = Control(1000000);
  EXPECT_EQ(control.Update(Usage::kNormal, std::nullopt, 0, kRttMs, 0), 1000000);
  EXPECT_EQ(control.Update(Usage::kNormal, std::nullopt, 0, kRttMs, 1000), 1250000);
  // A long gap counts as one second, not as many.
  EXPECT_EQ(control.Update(Usage::kNormal, std::nullopt, 0, kRttMs, 6000), 1562500);
}

TEST(AimdRateControl, GrowthStaysNearWhatGetsThrough) {
  jq::AimdRateControl control = Control(400000);
  control.Update(Usage::kNormal, 300000, 0, kRttMs, 0);
  // 1.5 times the acknowledged rate and 10 kbit/s.
  EXPECT_EQ(control.Update(Usage::kNormal, 300000, 0, kRttMs, 1000), 460000);
  // Never a cut for it, though.
  EXPECT_EQ(control.Update(Usage::kNormal, 100000, 0, kRttMs, 2000), 460000);
}

TEST(AimdRateControl, ACutLeavesLessThanGotThroughTheDeeperTheLongerTheQueue) {
  const struct {
    std::optional<std::int64_t> acked_bps;
    std::int64_t queue_ms;
    std::int64_t rate_bps;
  } cases[] = {
      {800000, 0, 680000},       {800000, 150, 680000},     {800000, 400, 510000},
      {800000, 650, 340000},     {800000, 5000, 340000},    {std::nullopt, 0, 1700000},
      {std::nullopt, 650, 850000}, {3000000, 0, 2000000},  // more got through than asked: no rise
      {100000, 650, 100000},     // never below the floor
  };
  for (const auto& c : cases) {
    jq::AimdRateControl control = Control(2000000);
    // Within a bit per second of the figure: the shares are not exact in binary.
    EXPECT_NEAR(control.Update(Usage::kOverusing, c.acked_bps, c.queue_ms, kRttMs, 0), c.rate_bps, 1)
        << c.acked_bps.value_or(-1) << " acked, " << c.queue_ms << " ms queued";
  }
}

// A second cut waits until the first shows in the feedback (a round trip,
// the queue and the encoder's reaction, at least 200 ms), unless what gets
// through collapsed.
TEST(AimdRateControl, CutsAreSpacedUnlessTheLinkCollapsed) {
  jq::AimdRateControl control = Control(2000000);
  const std::int64_t first = control.Update(Usage::kOverusing, 1600000, 0, 30, 0);
  ASSERT_NEAR(first, 1360000, 1);
  EXPECT_EQ(control.Update(Usage::kOverusing, 1600000, 0, 30, 150), first);
  const std::int64_t second = control.Update(Usage::kOverusing, 1200000, 0, 30, 200);
  EXPECT_NEAR(second, 1020000, 1);
  EXPECT_EQ(control.Update(Usage::kOverusing, 1200000, 300, 100, 600), second);  // 550 ms apart needed
  // Collapsed: 300 ms of queue deepen the cut to 72.25% of what got through.
  EXPECT_NEAR(control.Update(Usage::kOverusing, 400000, 300, 100, 610), 289000, 1);
}

TEST(AimdRateControl, ADrainingQueueHoldsTheRateAndGrowthStartsAfresh) {
  jq::AimdRateControl control = Control(1000000);
  control.Update(Usage::kNormal, std::nullopt, 0, kRttMs, 0);
  ASSERT_EQ(control.Update(Usage::kNormal, std::nullopt, 0, kRttMs, 500), 1118033);
  EXPECT_EQ(control.Update(Usage::kUnderusing, std::nullopt, 0, kRttMs, 600), 1118033);
  EXPECT_EQ(control.Update(Usage::kUnderusing, std::nullopt, 0, kRttMs, 3000), 1118033);
  // The time spent holding is not growth time.
  EXPECT_EQ(control.Update(Usage::kNormal, std::nullopt, 0, kRttMs, 4000), 1118033);
  EXPECT_EQ(control.Update(Usage::kNormal, std::nullopt, 0, kRttMs, 5000), 1397541);
}

// After a cut the rate at which the queue grew is the link's capacity: near
// it the rate creeps by about a packet per round trip; once more gets
// through than it allowed, the link changed and growth is by shares again.
TEST(AimdRateControl, NearTheLearntCapacityTheRateCreeps) {
  jq::AimdRateControl control = Control(2000000);
  ASSERT_NEAR(control.Update(Usage::kOverusing, 1000000, 0, kRttMs, 0), 850000, 1);
  control.Update(Usage::kNormal, 1000000, 0, kRttMs, 100);
  // Still well below the capacity: by shares.
  const std::int64_t near = control.Update(Usage::kNormal, 1000000, 0, kRttMs, 1100);
  ASSERT_NEAR(near, 1062500, 2);
  const std::int64_t crept = control.Update(Usage::kNormal, 1000000, 0, kRttMs, 2100);
  EXPECT_GT(crept, near + 30000);
  EXPECT_LT(crept, near + 60000);
  const std::int64_t grown = control.Update(Usage::kNormal, 1200000, 0, kRttMs, 3100);
  EXPECT_EQ(grown, crept + crept / 4);
}

TEST(AimdRateControl, NewBoundsTakeTheRateWithThem) {
  jq::AimdRateControl control = Control(5000000);
  control.SetBounds(100000, 3000000);
  EXPECT_EQ(control.Rate(), 3000000);
  control.SetBounds(4000000, 8000000);
  EXPECT_EQ(control.Rate(), 4000000);
  // A maximum below the minimum is the minimum.
  control.SetBounds(4000000, 1000000);
  EXPECT_EQ(control.Update(Usage::kNormal, std::nullopt, 0, kRttMs, 0), 4000000);
  EXPECT_EQ(control.Update(Usage::kNormal, std::nullopt, 0, kRttMs, 1000), 4000000);
}

}  // namespace
