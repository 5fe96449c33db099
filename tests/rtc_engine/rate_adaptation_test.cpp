// The engine's rate on a simulated link, in steps of a millisecond: a 60 fps
// stream whose encoder takes each rate told 150 ms later (a calm picture
// sends less than it is told; the engine pads frames while it probes), a
// bottleneck of a given capacity with a queue that drops beyond 2 s,
// arrival times with jitter on the peer's own clock, feedback every 50 ms
// and a receiver report every second. The adaptation must land near a cap
// within a few seconds without falling far below it, drain the queue the
// cap's first moment built, climb back once the cap goes, keep the estimate
// of a calm picture through a moment of cross traffic and find the link's
// rate again after a cap by probing, ignore jitter and light loss, cut on
// heavy loss, and keep to the order's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "libs/rtc_engine/RateAdaptation.h"

namespace {

constexpr std::int64_t kPacketBytes = 1188;
constexpr std::int64_t kEncoderLagMs = 50;
constexpr std::int64_t kFeedbackEveryMs = 50;
constexpr std::int64_t kPropagationUs = 10000;
constexpr std::int64_t kQueueLimitUs = 2000000;
constexpr std::int64_t kPeerClockOffsetUs = 987654321;
constexpr std::int64_t kUnlimitedKbps = 100000;

jq::BitrateConfig Order(std::int32_t min_kbps = 500, std::int32_t start_kbps = 6000, std::int32_t max_kbps = 9000) {
  jq::BitrateConfig order;
  order.min_kbps = min_kbps;
  order.start_kbps = start_kbps;
  order.max_kbps = max_kbps;
  return order;
}

struct Sample {
  std::int64_t at_ms;
  std::int32_t told_kbps;  // what the encoder is asked for from then on
  std::int64_t queue_ms;
  std::int32_t estimate_kbps;
};

class SimulatedLink {
 public:
  explicit SimulatedLink(const jq::BitrateConfig& order)
      : adaptation_(order), encoder_kbps_(order.start_kbps > 0 ? order.start_kbps : order.max_kbps) {}

  std::int64_t capacity_kbps = kUnlimitedKbps;
  std::int64_t jitter_ms = 0;
  int loss_percent = 0;
  // What the picture needs at most: a calm one sends less than it is told.
  std::int64_t picture_kbps = kUnlimitedKbps;

  // Runs the link until `until_ms`, noting the encoder's rate each 100 ms.
  void RunUntil(std::int64_t until_ms) {
    for (; now_ms_ < until_ms; ++now_ms_) {
      TakeToldRate();
      if (now_ms_ * 60 / 1000 != (now_ms_ - 1) * 60 / 1000) SendFrame();
      if (now_ms_ % kFeedbackEveryMs == 0) Feedback();
      if (now_ms_ % 1000 == 0) Tell(adaptation_.OnReceiverReport(0.0, 20 + queue_us_ / 1000, now_ms_));
      if (now_ms_ % 100 == 0) {
        samples.push_back({now_ms_, encoder_kbps_, queue_us_ / 1000, adaptation_.Figures().estimate_kbps});
      }
    }
  }

  // The encoder's lowest and highest rate over [from, to).
  std::pair<std::int32_t, std::int32_t> RateRange(std::int64_t from_ms, std::int64_t to_ms) const {
    std::int32_t low = INT32_MAX;
    std::int32_t high = 0;
    for (const Sample& s : samples) {
      if (s.at_ms < from_ms || s.at_ms >= to_ms) continue;
      low = std::min(low, s.told_kbps);
      high = std::max(high, s.told_kbps);
    }
    return {low, high};
  }

  std::optional<std::int64_t> FirstAtOrAbove(std::int32_t kbps, std::int64_t from_ms) const {
    for (const Sample& s : samples) {
      if (s.at_ms >= from_ms && s.told_kbps >= kbps) return s.at_ms;
    }
    return std::nullopt;
  }

  // The queue's share-th quantile over [from, to).
  std::int64_t QueueMs(std::int64_t from_ms, std::int64_t to_ms, double share = 0.5) const {
    std::vector<std::int64_t> queues;
    for (const Sample& s : samples) {
      if (s.at_ms >= from_ms && s.at_ms < to_ms) queues.push_back(s.queue_ms);
    }
    std::sort(queues.begin(), queues.end());
    return queues.empty() ? 0 : queues[static_cast<std::size_t>(share * static_cast<double>(queues.size() - 1))];
  }

  std::int32_t LowestEstimate(std::int64_t from_ms, std::int64_t to_ms) const {
    std::int32_t low = INT32_MAX;
    for (const Sample& s : samples) {
      if (s.at_ms >= from_ms && s.at_ms < to_ms) low = std::min(low, s.estimate_kbps);
    }
    return low;
  }

  // When the estimate last lay below `kbps` within [from, to), or `from`.
  std::int64_t LastEstimateBelow(std::int32_t kbps, std::int64_t from_ms, std::int64_t to_ms) const {
    std::int64_t last = from_ms;
    for (const Sample& s : samples) {
      if (s.at_ms >= from_ms && s.at_ms < to_ms && s.estimate_kbps < kbps) last = s.at_ms;
    }
    return last;
  }

  std::optional<std::int64_t> FirstEstimateAtOrAbove(std::int32_t kbps, std::int64_t from_ms) const {
    for (const Sample& s : samples) {
      if (s.at_ms >= from_ms && s.estimate_kbps >= kbps) return s.at_ms;
    }
    return std::nullopt;
  }

  std::vector<Sample> samples;
  std::vector<std::string> log;

 private:
  struct InFlight {
    jq::PacketFeedback packet;
    std::int64_t reported_at_us;  // when the peer's feedback can tell of it
  };

  void TakeToldRate() {
    while (!pending_.empty() && pending_.front().first <= now_ms_) {
      encoder_kbps_ = pending_.front().second;
      pending_.pop_front();
    }
  }

  void Tell(std::optional<std::int32_t> kbps) {
    if (kbps) pending_.emplace_back(now_ms_ + kEncoderLagMs, *kbps);
  }

  void SendFrame() {
    const std::int64_t picture_bytes = std::min<std::int64_t>(encoder_kbps_, picture_kbps) * 1000 / 8 / 60;
    std::int64_t bytes =
        picture_bytes + adaptation_.PaddingFor(static_cast<std::uint32_t>(picture_bytes), now_ms_);
    const std::int64_t send_us = now_ms_ * 1000;
    while (bytes > 0) {
      const std::int64_t size = std::min(bytes, kPacketBytes);
      bytes -= size;
      jq::PacketFeedback packet;
      packet.send_us = send_us;
      packet.size = static_cast<std::uint32_t>(size);
      const std::int64_t start = std::max(link_free_us_, send_us);
      queue_us_ = start - send_us;
      if (queue_us_ <= kQueueLimitUs && !Lost()) {
        link_free_us_ = start + size * 8 * 1000 / capacity_kbps;
        packet.arrival_us = link_free_us_ + kPropagationUs + Jitter() + kPeerClockOffsetUs;
      }
      const std::int64_t reported = packet.arrival_us ? *packet.arrival_us - kPeerClockOffsetUs : send_us;
      in_flight_.push_back({packet, reported});
    }
  }

  void Feedback() {
    std::vector<jq::PacketFeedback> report;
    while (!in_flight_.empty() && in_flight_.front().reported_at_us <= now_ms_ * 1000) {
      report.push_back(in_flight_.front().packet);
      in_flight_.pop_front();
    }
    if (!report.empty()) Tell(adaptation_.OnFeedback(report, now_ms_));
    for (std::string& line : adaptation_.TakeLogLines(now_ms_)) log.push_back(std::move(line));
  }

  // A fixed pseudo-random sequence, so every run is the same.
  std::uint32_t Next() {
    seed_ = seed_ * 1103515245u + 12345u;
    return (seed_ >> 8) & 0xffff;
  }
  std::int64_t Jitter() { return jitter_ms == 0 ? 0 : static_cast<std::int64_t>(Next() % (jitter_ms * 1000)); }
  bool Lost() { return loss_percent > 0 && static_cast<int>(Next() % 100) < loss_percent; }

  jq::RateAdaptation adaptation_;
  std::int32_t encoder_kbps_;
  std::int64_t now_ms_ = 1;
  std::int64_t link_free_us_ = 0;
  std::int64_t queue_us_ = 0;
  std::uint32_t seed_ = 39;
  std::deque<std::pair<std::int64_t, std::int32_t>> pending_;
  std::deque<InFlight> in_flight_;
};

TEST(RateAdaptation, LandsNearACapDrainsItsFirstQueueAndClimbsBackOnceItGoes) {
  struct Case {
    std::int64_t cap_kbps;
    std::int64_t jitter_ms;
    std::int64_t drained_ms;  // after the cap: a sixth of the rate builds a deeper first queue than a third
  };
  for (const Case c : {Case{2000, 0, 1000}, Case{2000, 8, 1000}, Case{3500, 0, 1000}, Case{1000, 4, 2500}}) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap_kbps << " kbit/s, jitter " << c.jitter_ms << " ms");
    SimulatedLink link(Order());
    link.jitter_ms = c.jitter_ms;
    link.RunUntil(3000);
    link.capacity_kbps = c.cap_kbps;
    link.RunUntil(13000);
    // The estimate settles at 80 % of the cap or more within 3 s; neither it
    // nor the rate asked of the encoder (less while the first queue drains)
    // falls below half the cap on the way.
    EXPECT_LE(link.LastEstimateBelow(static_cast<std::int32_t>(c.cap_kbps * 8 / 10), 3000, 13000) - 3000, 3000);
    EXPECT_GE(link.LowestEstimate(3000, 13000), c.cap_kbps / 2);
    EXPECT_GE(link.RateRange(3000, 13000).first, c.cap_kbps / 2) << "the encoder was asked for far less than the link";
    // Probing a step (a twentieth, the least change told) above the cap is
    // how the rate finds it again.
    EXPECT_LE(link.RateRange(8000, 13000).second, c.cap_kbps * 11 / 10)
        << "the rate stays above the cap 5 s after it came";
    EXPECT_LE(link.QueueMs(3000 + c.drained_ms, 13000, 0.99), 100)
        << "the queue of the cap's first moment did not drain";
    EXPECT_LT(link.QueueMs(4000, 13000), 50) << "the stream keeps a standing queue";
    link.capacity_kbps = kUnlimitedKbps;
    link.RunUntil(35000);
    const auto back = link.FirstAtOrAbove(6000, 13000);
    ASSERT_TRUE(back.has_value()) << "the rate never climbed back to the order's default";
    EXPECT_LE(*back - 13000, 15000);
  }
}

// A calm picture sends 40 kbit/s. For a second, cross traffic leaves it 16:
// the queue grows (and drains for as long again), and the estimate must
// not fall to what the calm picture happened to get through; a probe finds
// the link's rate again. When the picture then turns busy, the encoder is
// asked for the order's default from the start.
TEST(RateAdaptation, ACalmPictureKeepsItsEstimateThroughAMomentOfCrossTrafficAndGetsItWhenBusy) {
  SimulatedLink link(Order());
  link.picture_kbps = 40;
  link.RunUntil(5000);
  link.capacity_kbps = 16;
  link.RunUntil(6000);
  link.capacity_kbps = kUnlimitedKbps;
  link.RunUntil(20000);
  EXPECT_GE(link.LowestEstimate(0, 20000), 6000 / 2) << "the calm picture's rate cut the estimate";
  EXPECT_EQ(link.RateRange(12000, 20000).first, 6000) << "the estimate did not come back";
  link.picture_kbps = kUnlimitedKbps;
  link.RunUntil(21000);
  EXPECT_EQ(link.RateRange(20000, 21000).first, 6000);
}

// The calm picture, and a cap below even its rate for 6 s: then the link
// is clean again, and while the picture stays calm the estimate is back at
// 80 % of the default within 10 s: only probes can show it.
TEST(RateAdaptation, AfterACapACalmPicturesEstimateIsBackSoonByProbing) {
  for (const std::int64_t cap_kbps : {30, 300}) {
    SCOPED_TRACE(testing::Message() << "cap " << cap_kbps << " kbit/s");
    SimulatedLink link(Order());
    link.picture_kbps = 40;
    link.RunUntil(3000);
    link.capacity_kbps = cap_kbps;
    link.RunUntil(9000);
    link.capacity_kbps = kUnlimitedKbps;
    link.RunUntil(25000);
    const auto back = link.FirstEstimateAtOrAbove(4800, 9000);
    ASSERT_TRUE(back.has_value()) << "the estimate stayed down after the cap";
    EXPECT_LE(*back - 9000, 10000);
    EXPECT_GE(link.LowestEstimate(*back, 25000), 4800);
  }
}

// The log says why: the cut for the cap's queue with what the link
// carried, the drain, the probes that found the link's rate again.
TEST(RateAdaptation, TheLogSaysWhyTheRateChanged) {
  const auto has = [](const std::vector<std::string>& log, const std::string& part) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  };
  SimulatedLink capped(Order());
  capped.RunUntil(3000);
  capped.capacity_kbps = 2000;
  capped.RunUntil(8000);
  EXPECT_TRUE(has(capped.log, "bandwidth estimate cut 6000 -> 1800 kbit/s: the delay trend (a queue of "));
  EXPECT_TRUE(has(capped.log, "the link carried 2000 kbit/s)"));
  EXPECT_TRUE(has(capped.log, "bandwidth: the encoder gets "));

  SimulatedLink calm(Order());
  calm.picture_kbps = 40;
  calm.RunUntil(3000);
  calm.capacity_kbps = 30;
  calm.RunUntil(9000);
  calm.capacity_kbps = kUnlimitedKbps;
  calm.RunUntil(15000);
  EXPECT_TRUE(has(calm.log, "kbit/s, well below the estimate: a share of the estimate, not what got through"));
  EXPECT_FALSE(has(calm.log, "bandwidth: the encoder gets ")) << "the calm picture needs no drain";
  EXPECT_TRUE(has(calm.log, "bandwidth probe at 6000 kbit/s: the link carried "));
  EXPECT_TRUE(has(calm.log, "-> 6000 kbit/s: a probe's result"));
}

TEST(RateAdaptation, JitterAndLightLossLeaveTheRateAloneHeavyLossCutsIt) {
  struct Case {
    std::int64_t jitter_ms;
    int loss_percent;
    bool cut;
  };
  for (const Case c : {Case{0, 0, false}, Case{10, 0, false}, Case{0, 1, false}, Case{0, 30, true}}) {
    SCOPED_TRACE(testing::Message() << "jitter " << c.jitter_ms << " ms, loss " << c.loss_percent << " %");
    SimulatedLink link(Order());
    link.jitter_ms = c.jitter_ms;
    link.loss_percent = c.loss_percent;
    link.RunUntil(10000);
    const auto [low, high] = link.RateRange(0, 10000);
    EXPECT_EQ(high, 6000);
    if (c.cut) {
      EXPECT_LE(low, 6000 * 3 / 4);
    } else {
      EXPECT_EQ(low, 6000);
    }
  }
}

TEST(RateAdaptation, KeepsWithinTheOrdersFloorAndDefault) {
  // A link far narrower than the floor: the rate stops at the floor.
  SimulatedLink narrow(Order(800));
  narrow.capacity_kbps = 300;
  narrow.RunUntil(10000);
  EXPECT_EQ(narrow.RateRange(5000, 10000).first, 800);

  // The default is the ceiling even where the order's maximum is higher and
  // the link is wide; an order without a default caps at its maximum.
  for (const auto& [order, ceiling] : {std::pair{Order(500, 6000, 9000), 6000}, std::pair{Order(500, 0, 4000), 4000}}) {
    SimulatedLink wide(order);
    wide.RunUntil(5000);
    EXPECT_EQ(wide.RateRange(0, 5000).second, ceiling);
  }
}

TEST(RateAdaptation, TellsTheFirstRateAtOnceAndLaterOnesSparingly) {
  jq::RateAdaptation adaptation(Order());
  jq::PacketFeedback packet;
  packet.send_us = 1000;
  packet.arrival_us = 5000;
  packet.size = 1000;
  EXPECT_EQ(adaptation.OnFeedback({packet}, 1), 6000) << "the first estimate of a connection";
  // Loss by receiver report counts only while no transport feedback comes.
  EXPECT_EQ(adaptation.OnReceiverReport(0.5, 20, 500), std::nullopt);
  EXPECT_EQ(adaptation.OnReceiverReport(0.5, 20, 3000), 4500) << "half lost: cut by a quarter";
  EXPECT_EQ(adaptation.OnReceiverReport(0.5, 20, 3100), std::nullopt) << "a second cut waits for the first's effect";
  EXPECT_EQ(adaptation.Figures().estimate_kbps, 4500);
  // Clean reports let the rate grow again, told no more than once a second.
  std::vector<std::int32_t> told;
  for (std::int64_t at = 3200; at <= 9000; at += 200) {
    if (const auto kbps = adaptation.OnReceiverReport(0.0, 20, at)) told.push_back(*kbps);
  }
  ASSERT_FALSE(told.empty());
  EXPECT_LE(told.size(), 6u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_EQ(told.back(), 6000);
}

}  // namespace
