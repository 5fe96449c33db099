// The sound's stamps follow its samples: uneven arrivals do not move them, a
// late packet whose held-back successors follow at once is no gap, and only
// packets that stay behind move the stamps forward, once, by the part of
// the gap that stayed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libs/rtc_engine/SampleClock.h"

namespace {

constexpr std::int32_t kRate = 48000;
constexpr std::int64_t kPacket = 480;  // 10 ms
constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kStart = 7 * 1000 * kMs;

// Steps between the stamps of packets arriving at these times (ms after kStart).
std::vector<std::int64_t> Steps(jq::SampleClock& clock, const std::vector<std::int64_t>& arrivals_ms,
                                int* gaps = nullptr) {
  std::vector<std::int64_t> steps;
  std::int64_t last = -1;
  for (const std::int64_t at : arrivals_ms) {
    const jq::SampleClock::Stamp stamp = clock.Next(kStart + at * kMs, kPacket);
    if (stamp.gap_ns && gaps != nullptr) ++*gaps;
    if (last >= 0) steps.push_back(stamp.pts_ns - last);
    last = stamp.pts_ns;
  }
  return steps;
}

TEST(SampleClock, UnevenArrivalsKeepTheStampsOnTheSamples) {
  jq::SampleClock clock(kRate);
  std::vector<std::int64_t> arrivals;
  for (int i = 0; i < 300; ++i) arrivals.push_back(i * 10 + (i % 3 == 0 ? 4 : i % 3 == 1 ? -3 : 0));
  int gaps = 0;
  for (const std::int64_t step : Steps(clock, arrivals, &gaps)) ASSERT_EQ(step, 10 * kMs);
  EXPECT_EQ(gaps, 0);
}

TEST(SampleClock, ALatePacketWhoseSuccessorsFollowAtOnceIsNoGap) {
  jq::SampleClock clock(kRate);
  // Capture stalls for 300 ms, then hands over what it held back at once.
  std::vector<std::int64_t> arrivals = {0, 10, 20};
  for (int i = 3; i < 33; ++i) arrivals.push_back(320);
  for (int i = 33; i < 100; ++i) arrivals.push_back(i * 10);
  int gaps = 0;
  for (const std::int64_t step : Steps(clock, arrivals, &gaps)) ASSERT_EQ(step, 10 * kMs);
  EXPECT_EQ(gaps, 0);
}

TEST(SampleClock, PacketsThatStayBehindMoveTheStampsForwardOnce) {
  jq::SampleClock clock(kRate);
  // 500 ms of capture lost after the 10th packet.
  std::vector<std::int64_t> arrivals;
  for (int i = 0; i < 10; ++i) arrivals.push_back(i * 10);
  for (int i = 10; i < 100; ++i) arrivals.push_back(500 + i * 10);
  int gaps = 0;
  const std::vector<std::int64_t> steps = Steps(clock, arrivals, &gaps);
  EXPECT_EQ(gaps, 1);
  std::vector<std::int64_t> odd;
  for (const std::int64_t step : steps) {
    if (step != 10 * kMs) odd.push_back(step);
  }
  // The stamps catch up by the gap, after the packets stayed behind for the wait.
  EXPECT_EQ(odd, std::vector<std::int64_t>{510 * kMs});
  const std::int64_t wait_packets = jq::SampleClock::kGapWait.count() / (10 * kMs);
  std::size_t jump = 0;
  while (steps[jump] == 10 * kMs) ++jump;
  EXPECT_EQ(static_cast<std::int64_t>(jump), 9 + wait_packets);
}

TEST(SampleClock, ALagWithinTheToleranceStays) {
  jq::SampleClock clock(kRate);
  std::vector<std::int64_t> arrivals;
  for (int i = 0; i < 10; ++i) arrivals.push_back(i * 10);
  const std::int64_t lag_ms = jq::SampleClock::kGapTolerance.count() / kMs - 20;
  for (int i = 10; i < 200; ++i) arrivals.push_back(lag_ms + i * 10);
  int gaps = 0;
  for (const std::int64_t step : Steps(clock, arrivals, &gaps)) ASSERT_EQ(step, 10 * kMs);
  EXPECT_EQ(gaps, 0);
}

TEST(SampleClock, AResetStartsAtTheNextArrivalAndLongStreamsStayExact) {
  jq::SampleClock clock(kRate);
  clock.Next(kStart, kPacket);
  clock.Reset();
  EXPECT_EQ(clock.Next(kStart + 5000 * kMs, kPacket).pts_ns, kStart + 5000 * kMs);
  // Three days of 100 ms packets at 44.1 kHz (more samples than a plain
  // product in nanoseconds holds): each stamp is exact.
  jq::SampleClock long_clock(44100);
  std::int64_t at = 0;
  jq::SampleClock::Stamp stamp;
  for (std::int64_t i = 0; i < 3 * 86400 * 10; ++i, at += 100 * kMs) stamp = long_clock.Next(at, 4410);
  EXPECT_EQ(stamp.pts_ns, at - 100 * kMs);
  EXPECT_FALSE(stamp.gap_ns.has_value());
}

}  // namespace
