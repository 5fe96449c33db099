// The delay-based rate alone, driven step by step: how it grows on a calm
// path, how deep it cuts on a growing queue, how soon it cuts again, and
// how it creeps near the capacity it learnt but grows by shares again once
// the link widens.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "libs/rtc_engine/AimdRateControl.h"

namespace {

using jq::BandwidthUsage;

constexpr std::int64_t kRttMs = 50;

jq::AimdRateControl Control(std::int64_t start_bps) {
  jq::AimdRateControl control(start_bps);
  control.SetBounds(100000, 20000000);
  return control;
}

// Normal feedback every 100 ms over [from, to).
std::int64_t CalmUntil(jq::AimdRateControl& control, std::int64_t from_ms, std::int64_t to_ms,
                       std::optional<std::int64_t> acked_bps) {
  for (std::int64_t at = from_ms; at < to_ms; at += 100) control.Update(BandwidthUsage::kNormal, acked_bps, 0, kRttMs, at);
  return control.Rate();
}

TEST(AimdRateControl, GrowsByAQuarterASecondButNoFurtherAheadOfWhatGetsThrough) {
  jq::AimdRateControl free = Control(1000000);
  EXPECT_NEAR(CalmUntil(free, 0, 1100, std::nullopt), 1250000, 5000);
  EXPECT_NEAR(CalmUntil(free, 1100, 2100, std::nullopt), 1562500, 10000);

  // Only 1 Mbit/s gets through: the rate stops at half as much again.
  jq::AimdRateControl held = Control(1000000);
  EXPECT_EQ(CalmUntil(held, 0, 10000, 1000000), 1510000);

  // Underuse holds the rate where it is.
  jq::AimdRateControl draining = Control(1000000);
  for (std::int64_t at = 0; at < 2000; at += 100) draining.Update(BandwidthUsage::kUnderusing, std::nullopt, 0, kRttMs, at);
  EXPECT_EQ(draining.Rate(), 1000000);
}

TEST(AimdRateControl, CutsBelowWhatGetsThroughTheDeeperTheLongerTheQueue) {
  struct Case {
    std::int64_t queue_ms;
    double share;  // of the rate that got through
  };
  for (const Case c : {Case{0, 0.85}, Case{150, 0.85}, Case{400, 0.85 * 0.75}, Case{650, 0.425}, Case{3000, 0.425}}) {
    SCOPED_TRACE(testing::Message() << "queue " << c.queue_ms << " ms");
    jq::AimdRateControl control = Control(6000000);
    control.Update(BandwidthUsage::kOverusing, 2000000, c.queue_ms, kRttMs, 1000);
    EXPECT_NEAR(control.Rate(), 2000000 * c.share, 1000);
  }
  // Without a figure of what gets through, the cut is of the rate itself.
  jq::AimdRateControl blind = Control(6000000);
  blind.Update(BandwidthUsage::kOverusing, std::nullopt, 0, kRttMs, 1000);
  EXPECT_NEAR(blind.Rate(), 6000000 * 0.85, 1000);
}

TEST(AimdRateControl, CutsAgainOnlyOnceTheFirstCutCouldShowUnlessTheLinkCollapsed) {
  jq::AimdRateControl control = Control(6000000);
  control.Update(BandwidthUsage::kOverusing, 4000000, 100, kRttMs, 1000);
  const std::int64_t first = control.Rate();
  // Within a round trip, the queue and the encoder's reaction: no new cut.
  control.Update(BandwidthUsage::kOverusing, 3900000, 100, kRttMs, 1200);
  EXPECT_EQ(control.Rate(), first);
  control.Update(BandwidthUsage::kOverusing, 3000000, 100, kRttMs, 1400);
  EXPECT_LT(control.Rate(), first);
  // Less than half the rate got through: cut at once.
  const std::int64_t second = control.Rate();
  control.Update(BandwidthUsage::kOverusing, second / 3, 100, kRttMs, 1450);
  EXPECT_LT(control.Rate(), second / 2);
}

TEST(AimdRateControl, CreepsNearTheCapacityItLearntAndGrowsAgainOnceMoreGetsThrough) {
  jq::AimdRateControl control = Control(6000000);
  // The queue grew at 2 Mbit/s: the capacity is about that.
  control.Update(BandwidthUsage::kOverusing, 2000000, 100, kRttMs, 1000);
  const std::int64_t cut = control.Rate();
  ASSERT_EQ(cut, 1700000);
  // A cut that far below the capacity grows back by shares ...
  const std::int64_t near = CalmUntil(control, 1100, 2100, 1700000);
  EXPECT_GE(near, 1900000);
  // ... and creeps once near it: a packet per response time, not a share.
  const std::int64_t crept = CalmUntil(control, 2100, 4100, 1900000);
  EXPECT_GT(crept, near);
  EXPECT_LT(crept, near * 108 / 100) << "near the capacity the rate grows by packets, not by shares";
  // The link widened: far more gets through than the capacity learnt.
  const std::int64_t before = control.Rate();
  const std::int64_t grown = CalmUntil(control, 4100, 6100, 4000000);
  EXPECT_GT(grown, before * 150 / 100);
}

TEST(AimdRateControl, KeepsWithinItsBounds) {
  jq::AimdRateControl control(1000000);
  control.SetBounds(800000, 1200000);
  EXPECT_EQ(CalmUntil(control, 0, 5000, std::nullopt), 1200000);
  for (std::int64_t at = 5000; at < 15000; at += 1000) control.Update(BandwidthUsage::kOverusing, 100000, 2000, kRttMs, at);
  EXPECT_EQ(control.Rate(), 800000);
  // A start outside the bounds is brought within them.
  jq::AimdRateControl high(9000000);
  high.SetBounds(100000, 6000000);
  EXPECT_EQ(high.Rate(), 6000000);
}

TEST(AimdRateControl, ADrainingQueueHoldsTheRateAndGrowthStartsAfresh) {
  jq::AimdRateControl control = Control(1000000);
  constexpr std::int64_t kRoundTripMs = 100;
  control.Update(BandwidthUsage::kNormal, std::nullopt, 0, kRoundTripMs, 0);
  ASSERT_EQ(control.Update(BandwidthUsage::kNormal, std::nullopt, 0, kRoundTripMs, 500), 1118033);
  EXPECT_EQ(control.Update(BandwidthUsage::kUnderusing, std::nullopt, 0, kRoundTripMs, 600), 1118033);
  EXPECT_EQ(control.Update(BandwidthUsage::kUnderusing, std::nullopt, 0, kRoundTripMs, 3000), 1118033);
  // The time spent holding is not growth time.
  EXPECT_EQ(control.Update(BandwidthUsage::kNormal, std::nullopt, 0, kRoundTripMs, 4000), 1118033);
  EXPECT_EQ(control.Update(BandwidthUsage::kNormal, std::nullopt, 0, kRoundTripMs, 5000), 1397541);
}

}  // namespace
