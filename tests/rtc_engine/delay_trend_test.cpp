// The queue detector on synthetic arrivals: a 60 fps stream whose frames
// leave as bursts of three packets, each frame's arrival pushed back by a
// chosen extra delay. A flat or jittery path is normal, a growing delay is
// overuse once a queue stands, a draining one underuse, and a jump of the
// peer's clock starts over instead of looking like a queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "libs/rtc_engine/DelayTrend.h"

namespace {

using jq::BandwidthUsage;

constexpr std::int64_t kFrameUs = 16667;
constexpr std::int64_t kPathUs = 20000;
constexpr std::int64_t kPeerClockUs = 5000000000;

struct Seen {
  int overuse = 0;
  int underuse = 0;
  std::int64_t least_queue_at_overuse_ms = INT64_MAX;
  std::int64_t last_queue_ms = 0;
};

// Frames [first, last): frame i's packets leave 300 us apart and arrive
// `extra_us(i)` late; the feedback comes as they arrive.
Seen Feed(jq::DelayTrend& trend, int first, int last, const std::function<std::int64_t(int)>& extra_us) {
  Seen seen;
  for (int frame = first; frame < last; ++frame) {
    for (int packet = 0; packet < 3; ++packet) {
      const std::int64_t send_us = frame * kFrameUs + packet * 300;
      const std::int64_t arrival_us = send_us + kPathUs + extra_us(frame) + packet * 100 + kPeerClockUs;
      trend.OnPacket(send_us, arrival_us, (send_us + kPathUs + extra_us(frame)) / 1000);
    }
    seen.last_queue_ms = trend.QueueDelayMs();
    if (trend.Usage() == BandwidthUsage::kOverusing) {
      ++seen.overuse;
      seen.least_queue_at_overuse_ms = std::min(seen.least_queue_at_overuse_ms, seen.last_queue_ms);
    }
    if (trend.Usage() == BandwidthUsage::kUnderusing) ++seen.underuse;
  }
  return seen;
}

std::int64_t Noise(int frame, std::int64_t range_us) {
  std::uint32_t x = static_cast<std::uint32_t>(frame) * 2654435761u;
  x ^= x >> 13;
  return static_cast<std::int64_t>(x % static_cast<std::uint32_t>(range_us));
}

TEST(DelayTrend, TellsAGrowingQueueFromAFlatOrJitteryPath) {
  struct Case {
    const char* path;
    std::function<std::int64_t(int)> extra_us;
    bool overuse;
    bool underuse;
    std::int64_t queue_low_ms;  // the queue at the end, within [low, high]
    std::int64_t queue_high_ms;
  };
  const std::vector<Case> cases = {
      {"flat", [](int) { return std::int64_t{0}; }, false, false, 0, 1},
      {"jitter up to 8 ms", [](int frame) { return Noise(frame, 8000); }, false, false, 0, 8},
      // 10 s at 60 fps, the queue growing by 1 ms a frame until 2 s in.
      {"queue grows 1 ms a frame", [](int frame) { return std::int64_t{std::min(frame, 120)} * 1000; }, true, false, 115, 121},
      {"queue grows 3 ms a frame", [](int frame) { return std::int64_t{std::min(frame, 120)} * 3000; }, true, false, 355, 361},
      // A one-off hold-up of 150 ms (a stalled receiver), then flat again:
      // the drop after it reads as a drain, not as a queue.
      {"one spike", [](int frame) { return frame == 100 ? std::int64_t{150000} : std::int64_t{0}; }, false, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    jq::DelayTrend trend;
    const Seen seen = Feed(trend, 0, 600, c.extra_us);
    EXPECT_EQ(seen.overuse > 0, c.overuse);
    EXPECT_GE(seen.last_queue_ms, c.queue_low_ms);
    EXPECT_LE(seen.last_queue_ms, c.queue_high_ms);
    if (c.overuse) {
      EXPECT_GE(seen.least_queue_at_overuse_ms, 30) << "overuse before a queue stood";
    }
    EXPECT_EQ(seen.underuse > 0, c.underuse);
  }
}

TEST(DelayTrend, ADrainingQueueIsUnderuseAndLeavesNoQueueBehind) {
  jq::DelayTrend trend;
  // 300 ms of queue built over 100 frames, then drained 3 ms a frame.
  const Seen built = Feed(trend, 0, 100, [](int frame) { return std::int64_t{frame} * 3000; });
  EXPECT_GT(built.overuse, 0);
  const Seen drained = Feed(trend, 100, 300, [](int frame) { return std::max<std::int64_t>(0, 300000 - (frame - 100) * 3000); });
  EXPECT_GT(drained.underuse, 0);
  EXPECT_LE(drained.last_queue_ms, 1);
  const Seen calm = Feed(trend, 300, 400, [](int) { return std::int64_t{0}; });
  EXPECT_EQ(calm.overuse, 0);
  EXPECT_EQ(trend.Usage(), BandwidthUsage::kNormal);
}

TEST(DelayTrend, AJumpOfThePeersClockStartsOver) {
  jq::DelayTrend trend;
  Feed(trend, 0, 200, [](int) { return std::int64_t{0}; });
  // From frame 200 on every arrival reads 10 s later: a new clock, not a queue.
  const Seen after = Feed(trend, 200, 400, [](int) { return std::int64_t{10000000}; });
  EXPECT_EQ(after.overuse, 0);
  EXPECT_LE(after.last_queue_ms, 1);
}

TEST(DelayTrend, PacketsOfOneBurstFormOneGroupAndLateOnesAreIgnored) {
  // Ten packets a frame, 400 us apart (within one group), the last of each
  // frame delivered after the next frame's first: a reordering, not a
  // queue.
  jq::DelayTrend trend;
  for (int frame = 0; frame < 300; ++frame) {
    for (int packet = 0; packet < 10; ++packet) {
      const std::int64_t send_us = frame * kFrameUs + packet * 400;
      trend.OnPacket(send_us, send_us + kPathUs + kPeerClockUs, send_us / 1000);
    }
    if (frame > 0) {
      const std::int64_t late_us = (frame - 1) * kFrameUs + 4000;
      trend.OnPacket(late_us, frame * kFrameUs + kPathUs + kPeerClockUs, frame * kFrameUs / 1000);
    }
    ASSERT_NE(trend.Usage(), BandwidthUsage::kOverusing) << "frame " << frame;
  }
}

// One packet per frame on a path whose extra delay the test shapes, for the
// cases the burst feed above does not reach.
std::int64_t QueueAfter(jq::DelayTrend& trend, int first, int last, const std::function<std::int64_t(int)>& extra_us,
                        int* overuses = nullptr) {
  for (int frame = first; frame < last; ++frame) {
    const std::int64_t send_us = frame * kFrameUs;
    trend.OnPacket(send_us, send_us + kPathUs + extra_us(frame) + kPeerClockUs, (send_us + kPathUs + extra_us(frame)) / 1000);
    if (overuses && trend.Usage() == BandwidthUsage::kOverusing) ++*overuses;
  }
  return trend.QueueDelayMs();
}

// A receiver whose load holds every packet back by 20 ms for half a second
// now and then: the trend grows, but without 30 ms of standing queue it is
// not overuse.
TEST(DelayTrend, ALoadedReceiverIsNotOveruse) {
  jq::DelayTrend trend;
  int overuses = 0;
  const std::int64_t queue_ms =
      QueueAfter(trend, 0, 1200, [](int frame) { return std::int64_t{(frame / 30) % 2} * 20000; }, &overuses);
  EXPECT_EQ(overuses, 0);
  EXPECT_LE(queue_ms, 20);
}

// A route 50 ms longer reads as queue at first; the floor follows it within
// two windows of the lowest delay (10 s each).
TEST(DelayTrend, ALongerRouteBecomesTheFloor) {
  jq::DelayTrend trend;
  QueueAfter(trend, 0, 300, [](int) { return std::int64_t{0}; });
  EXPECT_EQ(QueueAfter(trend, 300, 310, [](int) { return std::int64_t{50000}; }), 50);
  EXPECT_EQ(QueueAfter(trend, 310, 310 + 25 * 60, [](int) { return std::int64_t{50000}; }), 0);
}

}  // namespace
