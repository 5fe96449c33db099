// The estimate of what the path carries, fed reports the test writes: the
// rate acknowledged by arrivals, the link's rate from queued packets, the
// cuts of a growing queue with a full encoder and with a calm picture, the
// lower rate for the encoder while a queue drains, the loss-based rate from
// transport-wide feedback or, without it, from receiver reports, and the
// bounds; each change is kept with its cause.
#include "libs/rtc_engine/BandwidthEstimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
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

// A stream of packets through a bottleneck: each leaves it once the one
// before has, at the link's rate, 20 ms later on the peer's clock. Reports
// come every 50 ms with the packets that arrived by then.
class Bottleneck {
 public:
  explicit Bottleneck(jq::BandwidthEstimator& estimator) : estimator_(estimator) {}

  std::int64_t capacity_bps = 100000000;
  // A packet that would wait longer than this is dropped.
  std::int64_t queue_limit_ms = 10000;

  // Sends `rate_bps` in packets of `bytes` over [from, to).
  void Stream(std::int64_t from_ms, std::int64_t to_ms, std::int64_t rate_bps, std::uint32_t bytes = 1200) {
    const std::int64_t step_us = static_cast<std::int64_t>(bytes) * 8 * 1000000 / rate_bps;
    for (std::int64_t at_us = from_ms * 1000; at_us < to_ms * 1000; at_us += step_us) {
      while (at_us >= next_report_ms_ * 1000) Report();
      jq::PacketFeedback packet;
      packet.send_us = at_us;
      packet.size = bytes;
      if (free_us_ - at_us > queue_limit_ms * 1000) {
        in_flight_.push_back({packet, at_us + 20000});
        continue;
      }
      free_us_ = std::max(free_us_, at_us) + static_cast<std::int64_t>(bytes) * 8 * 1000000 / capacity_bps;
      packet.arrival_us = kPeerClockOffsetUs + free_us_ + 20000;
      in_flight_.push_back({packet, free_us_ + 20000});
    }
    while (next_report_ms_ <= to_ms) Report();
  }

  std::int64_t QueueMs(std::int64_t at_ms) const { return std::max<std::int64_t>(0, free_us_ - at_ms * 1000) / 1000; }

 private:
  void Report() {
    std::vector<jq::PacketFeedback> report;
    while (!in_flight_.empty() && in_flight_.front().second <= next_report_ms_ * 1000) {
      report.push_back(in_flight_.front().first);
      in_flight_.pop_front();
    }
    if (!report.empty()) estimator_.OnFeedback(report, next_report_ms_);
    next_report_ms_ += 50;
  }

  jq::BandwidthEstimator& estimator_;
  std::int64_t free_us_ = 0;
  std::int64_t next_report_ms_ = 50;
  std::deque<std::pair<jq::PacketFeedback, std::int64_t>> in_flight_;  // with when the peer tells of it
};

std::vector<jq::EstimateCause> Causes(const std::vector<jq::EstimateChange>& changes) {
  std::vector<jq::EstimateCause> causes;
  for (const auto& change : changes) causes.push_back(change.cause);
  return causes;
}

TEST(BandwidthEstimator, TheLinksRateIsTheRateQueuedPacketsLeftTheQueueAt) {
  jq::BandwidthEstimator estimator(6000000);
  Bottleneck link(estimator);
  link.Stream(0, 1000, 1000000);
  EXPECT_EQ(estimator.LinkBps(), std::nullopt) << "no packet waited: the link's rate is unknown";
  EXPECT_NEAR(static_cast<double>(estimator.SentBps().value_or(0)), 1000000, 30000);
  link.capacity_bps = 2000000;
  link.Stream(1000, 1400, 5000000);
  ASSERT_TRUE(estimator.LinkBps().has_value());
  EXPECT_NEAR(static_cast<double>(*estimator.LinkBps()), 2000000, 20000);
}

// A full encoder meets a link of 2 Mbit/s: the first report that shows the
// queue growing fast cuts to just below the link's rate, before the trend
// has built up; the encoder then gets less than that until the queue has
// drained.
TEST(BandwidthEstimator, AFastGrowingQueueCutsToTheLinkAtOnceAndTheEncoderGetsLessUntilItDrains) {
  jq::BandwidthEstimator estimator(6000000);
  Bottleneck link(estimator);
  link.Stream(0, 2000, 6000000);
  ASSERT_EQ(estimator.EstimateBps(), 6000000);
  ASSERT_EQ(estimator.TargetBps(), 6000000);
  estimator.TakeChanges();
  link.capacity_bps = 2000000;
  link.Stream(2000, 2100, 6000000);
  const std::vector<jq::EstimateChange> changes = estimator.TakeChanges();
  ASSERT_EQ(Causes(changes), std::vector<jq::EstimateCause>{jq::EstimateCause::kDelay});
  EXPECT_LE(changes[0].at_ms, 2100);
  EXPECT_NEAR(static_cast<double>(changes[0].to_bps), 1800000, 60000);
  ASSERT_TRUE(changes[0].link_bps.has_value());
  EXPECT_NEAR(static_cast<double>(*changes[0].link_bps), 2000000, 60000);
  // The encoder fills what it is given; the queue grew to some 100 ms
  // before the cut and drains while the encoder gets less.
  link.Stream(2100, 2300, estimator.TargetBps());
  EXPECT_LT(estimator.TargetBps(), estimator.EstimateBps() * 95 / 100);
  EXPECT_GE(estimator.TargetBps(), estimator.EstimateBps() * 6 / 10);
  for (std::int64_t at = 2300; at < 4000; at += 100) link.Stream(at, at + 100, estimator.TargetBps());
  EXPECT_LT(link.QueueMs(4000), 40);
  EXPECT_EQ(estimator.TargetBps(), estimator.EstimateBps());
  EXPECT_GE(estimator.EstimateBps(), 1700000);
}

// A calm picture sends 40 kbit/s; for a moment the link carries only half
// of that. The queue grows, and the delay trend cuts a share of the
// estimate, not down to the 20 kbit/s that got through: the picture's rate
// says nothing of what the link carries otherwise.
TEST(BandwidthEstimator, ACalmPictureIsNoSignalAGrowingQueueCutsOnlyAShareOfTheEstimate) {
  jq::BandwidthEstimator estimator(6000000);
  Bottleneck link(estimator);
  link.Stream(0, 2000, 40000, 100);
  EXPECT_TRUE(estimator.AppLimited());
  estimator.TakeChanges();
  link.capacity_bps = 20000;
  link.Stream(2000, 3000, 40000, 100);
  const std::vector<jq::EstimateChange> changes = estimator.TakeChanges();
  ASSERT_FALSE(changes.empty());
  for (const auto& change : changes) {
    EXPECT_EQ(change.cause, jq::EstimateCause::kDelayAppLimited);
    EXPECT_EQ(change.to_bps, change.from_bps * 85 / 100);
    ASSERT_TRUE(change.sent_bps.has_value());
    EXPECT_NEAR(static_cast<double>(*change.sent_bps), 40000, 5000);
  }
  EXPECT_GE(estimator.EstimateBps(), 6000000 * 85 / 100 * 85 / 100);
  EXPECT_EQ(estimator.TargetBps(), estimator.EstimateBps()) << "the calm picture needs no drain";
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

// Loss while a queue stands is the queue's overflow: it leaves at least
// four fifths of what the link carried, however much is lost, and comes no
// sooner than the cut for the queue could show. Here the encoder keeps
// sending 6 Mbit/s into a link of 2 Mbit/s with a queue of 200 ms, two
// thirds of it lost.
TEST(BandwidthEstimator, TheOverflowOfAStandingQueueCutsNoDeeperThanBelowWhatTheLinkCarried) {
  jq::BandwidthEstimator estimator(6000000);
  Bottleneck link(estimator);
  link.Stream(0, 1000, 6000000);
  link.capacity_bps = 2000000;
  link.queue_limit_ms = 200;
  link.Stream(1000, 1200, 6000000);
  const std::vector<jq::EstimateChange> first = estimator.TakeChanges();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().cause, jq::EstimateCause::kDelay);
  link.Stream(1200, 5000, 6000000);
  const std::vector<jq::EstimateChange> later = estimator.TakeChanges();
  const auto loss = std::find_if(later.begin(), later.end(),
                                 [](const auto& change) { return change.cause == jq::EstimateCause::kLoss; });
  ASSERT_NE(loss, later.end()) << "two thirds lost and no cut for it";
  EXPECT_GE(loss->at_ms - first.front().at_ms, 400) << "the overflow's first losses came with the queue's cut";
  EXPECT_GE(estimator.EstimateBps(), 1600000 * 95 / 100);
}

TEST(BandwidthEstimator, TheEstimateKeepsToItsBoundsAndAProbeRaisesItWithin) {
  jq::BandwidthEstimator estimator(kStartBps);
  estimator.SetBounds(500000, 1000000, 5);
  EXPECT_EQ(estimator.EstimateBps(), 1000000);
  estimator.OnRoundTrip(0);
  for (int i = 0; i < 10; ++i) estimator.OnReceiverLoss(1.0, i * 1000);
  EXPECT_EQ(estimator.EstimateBps(), 500000);
  estimator.OnProbe(800000, 10000);
  EXPECT_EQ(estimator.EstimateBps(), 800000);
  estimator.OnProbe(5000000, 10100);
  EXPECT_EQ(estimator.EstimateBps(), 1000000);
  // A maximum below the minimum is the minimum.
  estimator.SetBounds(700000, 100000, 10200);
  EXPECT_EQ(estimator.EstimateBps(), 700000);
  const std::vector<jq::EstimateChange> changes = estimator.TakeChanges();
  using C = jq::EstimateCause;
  EXPECT_EQ(Causes(changes), (std::vector<C>{C::kBounds, C::kLoss, C::kProbe, C::kProbe, C::kBounds}));
}

}  // namespace
