// The estimate of what the path carries, fed reports the test writes: the
// rate acknowledged by arrivals, the loss-based rate from transport-wide
// feedback or, without it, from receiver reports, and the bounds.
#include "libs/rtc_engine/BandwidthEstimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr std::int64_t kStartBps = 2000000;
constexpr std::int64_t kPeerClockOffsetUs = 987654321;

jq::PacketFeedback Packet(std::int64_t send_us, bool arrived, std::uint32_t size = 1200) {
  jq::PacketFeedback packet;
  packet.send_us = send_us;
  if (arrived) packet.arrival_us = kPeerClockOffsetUs + send_us + 20000;
  packet.size = size;
  return packet;
}

TEST(BandwidthEstimator, TheAcknowledgedRateCountsTheLastHalfSecondOnceAQuarterHasArrived) {
  jq::BandwidthEstimator estimator(kStartBps);
  // 1000 bytes every 10 ms: 800 kbit/s.
  const auto send = [&](int from, int to) {
    for (int n = from; n < to; ++n) estimator.OnFeedback({Packet(n * 10000, true, 1000)}, n * 10 + 20);
  };
  send(0, 25);
  EXPECT_EQ(estimator.AckedBps(), std::nullopt);  // 240 ms
  send(25, 26);
  EXPECT_EQ(estimator.AckedBps(), 832000);  // 26 packets over 250 ms
  send(26, 200);
  EXPECT_EQ(estimator.AckedBps(), 816000);  // 51 packets over 500 ms
}

// Transport feedback in reports of ten packets every 100 ms, `lost` of each
// ten missing: the loss is judged over at least 20 packets and 200 ms; more
// than a tenth cuts the rate by half the share, less leaves it.
TEST(BandwidthEstimator, LossInTheFeedbackCutsByHalfTheShareLost) {
  const struct {
    int lost;
    std::int64_t estimate_bps;
  } cases[] = {{0, 2000000}, {1, 2000000}, {3, 1700000}, {5, 1500000}};
  for (const auto& c : cases) {
    jq::BandwidthEstimator estimator(kStartBps);
    for (int report = 0; report < 3; ++report) {
      EXPECT_EQ(estimator.EstimateBps(), kStartBps) << c.lost << " lost, before report " << report;
      std::vector<jq::PacketFeedback> packets;
      for (int i = 0; i < 10; ++i) packets.push_back(Packet((report * 100 + i * 10) * 1000, i >= c.lost));
      estimator.OnFeedback(packets, report * 100 + 130);
    }
    EXPECT_NEAR(estimator.EstimateBps(), c.estimate_bps, 1) << c.lost << " lost";
  }
}

// Without transport feedback, the receiver reports' loss: a cut at most
// once per round trip and 300 ms, a hold between 2% and 10%, growth by a
// quarter a second below 2%, up to the bounds.
TEST(BandwidthEstimator, ReceiverReportsStandInForFeedbackThatDoesNotCome) {
  jq::BandwidthEstimator estimator(kStartBps);
  estimator.OnRoundTrip(100);
  const struct {
    double fraction;
    std::int64_t now_ms;
    std::int64_t estimate_bps;
  } steps[] = {
      {0.2, 0, 1800000},     {0.2, 100, 1800000},  // too soon for a second cut
      {0.2, 400, 1620000},   {0.05, 1400, 1620000}, {0.0, 1900, 1811215},
      {0.0, 2900, 2000000},  // never past the start rate it was given
      {3.0, 3400, 1000000},  // a share beyond the whole is the whole
  };
  for (const auto& step : steps) {
    estimator.OnReceiverLoss(step.fraction, step.now_ms);
    EXPECT_NEAR(estimator.EstimateBps(), step.estimate_bps, 1) << step.fraction << " at " << step.now_ms;
  }
}

TEST(BandwidthEstimator, ReceiverReportsAreIgnoredWhileFeedbackCameWithinTwoSeconds) {
  jq::BandwidthEstimator estimator(kStartBps);
  estimator.OnFeedback({Packet(0, true)}, 0);
  estimator.OnReceiverLoss(0.5, 1999);
  EXPECT_EQ(estimator.EstimateBps(), kStartBps);
  estimator.OnReceiverLoss(0.5, 2000);
  EXPECT_NEAR(estimator.EstimateBps(), 1500000, 1);
}

TEST(BandwidthEstimator, TheEstimateKeepsToItsBounds) {
  jq::BandwidthEstimator estimator(kStartBps);
  estimator.SetBounds(500000, 1000000);
  EXPECT_EQ(estimator.EstimateBps(), 1000000);
  estimator.OnRoundTrip(0);
  for (int i = 0; i < 10; ++i) estimator.OnReceiverLoss(1.0, i * 1000);
  EXPECT_EQ(estimator.EstimateBps(), 500000);
  // A maximum below the minimum is the minimum.
  estimator.SetBounds(700000, 100000);
  EXPECT_EQ(estimator.EstimateBps(), 700000);
}

}  // namespace
