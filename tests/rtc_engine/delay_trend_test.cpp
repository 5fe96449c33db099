// The queue detector on its own: one 1200-byte packet per 60 fps frame, the
// peer's clock far from ours, and a path whose delay the test shapes.
#include "libs/rtc_engine/DelayTrend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <set>

namespace {

constexpr std::int64_t kFrameUs = 16667;
constexpr std::int64_t kPeerClockOffsetUs = 987654321;
constexpr std::int64_t kPropagationUs = 10000;

// Sends frames [first, last) through a path whose extra delay for frame n
// is `extra_us(n)`, to a peer whose clock is `peer_clock_us` ahead of ours;
// the usages seen on the way.
std::set<jq::BandwidthUsage> SendFrames(jq::DelayTrend& trend, int first, int last,
                                        const std::function<std::int64_t(int)>& extra_us,
                                        std::int64_t peer_clock_us = kPeerClockOffsetUs) {
  std::set<jq::BandwidthUsage> seen;
  for (int n = first; n < last; ++n) {
    const std::int64_t send_us = n * kFrameUs;
    const std::int64_t arrival_us = peer_clock_us + send_us + kPropagationUs + extra_us(n);
    trend.OnPacket(send_us, arrival_us, (send_us + kPropagationUs + extra_us(n)) / 1000);
    seen.insert(trend.Usage());
  }
  return seen;
}

using Usages = std::set<jq::BandwidthUsage>;

TEST(DelayTrend, AFlatPathIsNormalWithoutQueue) {
  jq::DelayTrend trend;
  EXPECT_EQ(SendFrames(trend, 0, 600, [](int) { return 0; }), Usages{jq::BandwidthUsage::kNormal});
  EXPECT_EQ(trend.QueueDelayMs(), 0);
}

// Arrival times that jitter, or a receiver whose load delays every packet
// by 20 ms for half a second now and then: the trend takes the latter for
// a growing queue, but without 30 ms of standing queue that is not overuse.
TEST(DelayTrend, JitterAloneIsNeverOveruse) {
  std::uint32_t state = 12345;
  const struct {
    const char* name;
    std::function<std::int64_t(int)> extra_us;
    std::int64_t most_ms;
  } cases[] = {
      {"random up to 8 ms",
       [&state](int) {
         state = state * 1103515245u + 12345u;
         return static_cast<std::int64_t>((state >> 8) % 8000);
       },
       8},
      {"20 ms every other half second", [](int n) { return static_cast<std::int64_t>((n / 30) % 2) * 20000; }, 20},
  };
  for (const auto& c : cases) {
    jq::DelayTrend trend;
    EXPECT_EQ(SendFrames(trend, 0, 1200, c.extra_us).count(jq::BandwidthUsage::kOverusing), 0u) << c.name;
    EXPECT_LE(trend.QueueDelayMs(), c.most_ms) << c.name;
  }
}

TEST(DelayTrend, AGrowingQueueIsOveruseAndADrainingOneUnderuse) {
  jq::DelayTrend trend;
  SendFrames(trend, 0, 120, [](int) { return 0; });
  // 2 ms more queue with each frame: the link carries about 90% of the rate.
  const auto growing = [](int n) { return static_cast<std::int64_t>(n - 120) * 2000; };
  EXPECT_EQ(SendFrames(trend, 120, 240, growing).count(jq::BandwidthUsage::kOverusing), 1u);
  EXPECT_EQ(trend.QueueDelayMs(), 238);
  const auto draining = [](int n) {
    return std::max<std::int64_t>(0, 238000 - static_cast<std::int64_t>(n - 239) * 3000);
  };
  EXPECT_EQ(SendFrames(trend, 240, 300, draining).count(jq::BandwidthUsage::kUnderusing), 1u);
  EXPECT_LT(trend.QueueDelayMs(), 238);
}

// The peer's clock jumps by 10 s: the trend starts again, and the new delay
// becomes the floor rather than a queue of 10 s.
TEST(DelayTrend, AClockJumpIsNotAQueue) {
  jq::DelayTrend trend;
  SendFrames(trend, 0, 300, [](int) { return 0; });
  const Usages seen = SendFrames(trend, 300, 600, [](int) { return 0; }, kPeerClockOffsetUs + 10000000);
  EXPECT_EQ(seen.count(jq::BandwidthUsage::kOverusing), 0u);
  EXPECT_EQ(trend.QueueDelayMs(), 0);
  EXPECT_EQ(trend.Usage(), jq::BandwidthUsage::kNormal);
}

// A route 50 ms longer reads as queue at first; the floor follows it within
// two windows of the lowest delay (10 s each).
TEST(DelayTrend, ALongerRouteBecomesTheFloor) {
  jq::DelayTrend trend;
  SendFrames(trend, 0, 300, [](int) { return 0; });
  SendFrames(trend, 300, 310, [](int) { return 50000; });
  EXPECT_EQ(trend.QueueDelayMs(), 50);
  SendFrames(trend, 310, 310 + 25 * 60, [](int) { return 50000; });
  EXPECT_EQ(trend.QueueDelayMs(), 0);
}

}  // namespace
