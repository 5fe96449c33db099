// The delay-based rate alone, driven step by step: how it grows on a calm
// path, where a cut lands (just below what the link carried, or a share of
// the rate while the encoder does not fill it), how soon it cuts again, and
// how it creeps near the capacity it learnt but grows by shares again once
// the link widens or a probe finds more.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "libs/rtc_engine/AimdRateControl.h"

namespace {

using jq::BandwidthUsage;
using Change = jq::AimdRateControl::Change;

constexpr std::int64_t kRttMs = 50;

jq::AimdRateControl Control(std::int64_t start_bps) {
  jq::AimdRateControl control(start_bps);
  control.SetBounds(100000, 20000000);
  return control;
}

jq::PathSignals Path(BandwidthUsage usage, std::optional<std::int64_t> acked_bps = std::nullopt,
                     std::optional<std::int64_t> link_bps = std::nullopt, bool app_limited = false,
                     std::int64_t queue_ms = 0) {
  jq::PathSignals path;
  path.usage = usage;
  path.acked_bps = acked_bps;
  path.link_bps = link_bps;
  path.app_limited = app_limited;
  path.queue_ms = queue_ms;
  path.rtt_ms = kRttMs;
  return path;
}

// Normal feedback every 100 ms over [from, to).
std::int64_t CalmUntil(jq::AimdRateControl& control, std::int64_t from_ms, std::int64_t to_ms,
                       std::optional<std::int64_t> acked_bps) {
  for (std::int64_t at = from_ms; at < to_ms; at += 100) control.Update(Path(BandwidthUsage::kNormal, acked_bps), at);
  return control.Rate();
}

TEST(AimdRateControl, GrowsByAQuarterASecondButNoFurtherAheadOfWhatGetsThrough) {
  jq::AimdRateControl free = Control(1000000);
  EXPECT_NEAR(CalmUntil(free, 0, 1100, std::nullopt), 1250000, 5000);
  EXPECT_NEAR(CalmUntil(free, 1100, 2100, std::nullopt), 1562500, 10000);
  EXPECT_EQ(free.LastChange(), Change::kGrowth);

  // Only 1 Mbit/s gets through: the rate stops at half as much again.
  jq::AimdRateControl held = Control(1000000);
  EXPECT_EQ(CalmUntil(held, 0, 10000, 1000000), 1510000);

  // A calm picture sends 40 kbit/s: the rate neither grows nor falls.
  jq::AimdRateControl calm = Control(6000000);
  EXPECT_EQ(CalmUntil(calm, 0, 10000, 40000), 6000000);

  // Underuse holds the rate where it is.
  jq::AimdRateControl draining = Control(1000000);
  for (std::int64_t at = 0; at < 2000; at += 100) draining.Update(Path(BandwidthUsage::kUnderusing), at);
  EXPECT_EQ(draining.Rate(), 1000000);
}

// Where one cut of a 6 Mbit/s rate lands: just below the rate the link
// carried when it is known, below what got through otherwise, and a share
// of the rate itself while the encoder sends far less than the rate (what
// got through then says nothing of the link) or nothing is known.
TEST(AimdRateControl, ACutLandsBelowWhatTheLinkCarriedOrTakesAShareWhileTheEncoderDoesNotFillTheRate) {
  struct Case {
    const char* name;
    jq::PathSignals path;
    std::int64_t rate_bps;
    Change change;
  };
  const Case cases[] = {
      {"the link's rate", Path(BandwidthUsage::kOverusing, 4000000, 2000000, false, 100), 1800000, Change::kCutToLink},
      {"what got through", Path(BandwidthUsage::kOverusing, 2000000, std::nullopt, false, 100), 1700000,
       Change::kCutToLink},
      {"a calm picture", Path(BandwidthUsage::kOverusing, 40000, 35000, true, 300), 5100000, Change::kCutAppLimited},
      {"nothing known", Path(BandwidthUsage::kOverusing), 5100000, Change::kCutAppLimited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jq::AimdRateControl control = Control(6000000);
    control.Update(c.path, 1000);
    EXPECT_EQ(control.Rate(), c.rate_bps);
    EXPECT_EQ(control.LastChange(), c.change);
    EXPECT_EQ(control.LastCutMs(), 1000);
  }
}

TEST(AimdRateControl, CutsToTheLinkComeAtOnceOthersOnlyOnceTheLastCouldShow) {
  // Measured: a lower link rate cuts at the next report already, a rate
  // within a twentieth of the last cut does not cut again.
  jq::AimdRateControl measured = Control(6000000);
  measured.Update(Path(BandwidthUsage::kOverusing, 5000000, 4000000), 1000);
  ASSERT_EQ(measured.Rate(), 3600000);
  measured.Update(Path(BandwidthUsage::kOverusing, 4500000, 2000000), 1050);
  EXPECT_EQ(measured.Rate(), 1800000);
  measured.Update(Path(BandwidthUsage::kOverusing, 3000000, 1950000), 1100);
  EXPECT_EQ(measured.Rate(), 1800000) << "the link's rate wavers; that is no new cut";
  measured.Update(Path(BandwidthUsage::kOverusing, 2000000, 1700000), 1150);
  EXPECT_EQ(measured.Rate(), 1530000);

  // Off what got through: not within a round trip, the queue and the
  // encoder's reaction, unless the link collapsed under a full encoder.
  jq::AimdRateControl control = Control(6000000);
  control.Update(Path(BandwidthUsage::kOverusing, 4000000), 1000);
  const std::int64_t first = control.Rate();
  control.Update(Path(BandwidthUsage::kOverusing, 3900000, std::nullopt, false, 100), 1200);
  EXPECT_EQ(control.Rate(), first);
  control.Update(Path(BandwidthUsage::kOverusing, 3000000, std::nullopt, false, 100), 1400);
  EXPECT_LT(control.Rate(), first);
  const std::int64_t second = control.Rate();
  control.Update(Path(BandwidthUsage::kOverusing, second / 3, std::nullopt, false, 100), 1450);
  EXPECT_LT(control.Rate(), second / 2);

  // A calm picture's rate never counts as a collapse: one share at a time,
  // a second apart (the picture never shows a cut).
  jq::AimdRateControl calm = Control(6000000);
  for (const std::int64_t at : {1000, 1300, 1600, 1900}) {
    calm.Update(Path(BandwidthUsage::kOverusing, 40000, std::nullopt, true, 100), at);
  }
  EXPECT_EQ(calm.Rate(), 5100000);
  calm.Update(Path(BandwidthUsage::kOverusing, 40000, std::nullopt, true, 100), 2000);
  EXPECT_EQ(calm.Rate(), 4335000);
}

TEST(AimdRateControl, CreepsNearTheCapacityItLearntAndGrowsAgainOnceMoreGetsThrough) {
  jq::AimdRateControl control = Control(6000000);
  // The link carried 2 Mbit/s while the queue grew: the capacity is about that.
  control.Update(Path(BandwidthUsage::kOverusing, 2500000, 2000000, false, 100), 1000);
  const std::int64_t cut = control.Rate();
  ASSERT_EQ(cut, 1800000);
  // A tenth below the capacity grows back by shares ...
  const std::int64_t near = CalmUntil(control, 1100, 1600, 1800000);
  EXPECT_GE(near, 1900000);
  // ... and creeps once near it: a packet per response time, not a share.
  const std::int64_t crept = CalmUntil(control, 1600, 3600, 1900000);
  EXPECT_GT(crept, near);
  EXPECT_LT(crept, near * 108 / 100) << "near the capacity the rate grows by packets, not by shares";
  // The link widened: far more gets through than the capacity learnt.
  const std::int64_t before = control.Rate();
  const std::int64_t grown = CalmUntil(control, 3600, 5600, 4000000);
  EXPECT_GT(grown, before * 150 / 100);
}

TEST(AimdRateControl, AProbesResultRaisesTheRateAndForgetsAnOutgrownCapacity) {
  jq::AimdRateControl control = Control(6000000);
  control.Update(Path(BandwidthUsage::kOverusing, 2500000, 2000000, false, 100), 1000);
  ASSERT_EQ(control.Rate(), 1800000);
  control.RaiseTo(1000000, 2000);
  EXPECT_EQ(control.Rate(), 1800000) << "a probe never lowers the rate";
  control.RaiseTo(4000000, 2000);
  EXPECT_EQ(control.Rate(), 4000000);
  // The capacity of 2 Mbit/s is gone: growth by shares from there.
  EXPECT_GT(CalmUntil(control, 2100, 3100, 4000000), 4000000 * 120 / 100);
}

TEST(AimdRateControl, KeepsWithinItsBounds) {
  jq::AimdRateControl control(1000000);
  control.SetBounds(800000, 1200000);
  EXPECT_EQ(CalmUntil(control, 0, 5000, std::nullopt), 1200000);
  for (std::int64_t at = 5000; at < 15000; at += 1000) {
    control.Update(Path(BandwidthUsage::kOverusing, 100000, 100000, false, 2000), at);
  }
  EXPECT_EQ(control.Rate(), 800000);
  control.RaiseTo(9000000, 16000);
  EXPECT_EQ(control.Rate(), 1200000);
  // A start outside the bounds is brought within them.
  jq::AimdRateControl high(9000000);
  high.SetBounds(100000, 6000000);
  EXPECT_EQ(high.Rate(), 6000000);
}

TEST(AimdRateControl, ADrainingQueueHoldsTheRateAndGrowthStartsAfresh) {
  jq::AimdRateControl control = Control(1000000);
  const auto step = [&control](BandwidthUsage usage, std::int64_t at) {
    jq::PathSignals path = Path(usage);
    path.rtt_ms = 100;
    return control.Update(path, at);
  };
  step(BandwidthUsage::kNormal, 0);
  ASSERT_EQ(step(BandwidthUsage::kNormal, 500), 1118033);
  EXPECT_EQ(step(BandwidthUsage::kUnderusing, 600), 1118033);
  EXPECT_EQ(step(BandwidthUsage::kUnderusing, 3000), 1118033);
  // The time spent holding is not growth time.
  EXPECT_EQ(step(BandwidthUsage::kNormal, 4000), 1118033);
  EXPECT_EQ(step(BandwidthUsage::kNormal, 5000), 1397541);
}

}  // namespace
