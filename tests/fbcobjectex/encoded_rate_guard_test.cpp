// The guard on an encoder's output on a clock the test moves: steady rates
// up to 1.5 times the maximum pass whole, above it frames are skipped until
// the last second is back within the maximum, skips are logged at once and
// then once a second with the count held back, and a clock set back or a
// new maximum does not leave the guard skipping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "GameProxy/FBCObjectEx/EncodedRateGuard.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using std::chrono::milliseconds;

constexpr std::uint32_t kMaxKbps = 6000;
constexpr int kFps = 60;

// One frame period on: 16 or 17 ms, 1000 ms every 60 frames.
void NextFramePeriod(zg::ManualClock& clock, int& frame) {
  ++frame;
  clock.Advance(milliseconds(frame * 1000 / kFps - (frame - 1) * 1000 / kFps));
}

// Frames of a steady size at `percent` of the maximum, offered for `seconds`;
// gives how many the guard skipped.
int SkippedAtSteadyRate(zg::EncodedRateGuard& guard, zg::ManualClock& clock, int percent, int seconds) {
  const auto frame_bytes = static_cast<std::uint32_t>(std::uint64_t{kMaxKbps} * 1000 / 8 * percent / 100 / kFps);
  int skipped = 0;
  for (int frame = 0; frame < seconds * kFps;) {
    if (guard.BeforeFrame().skip) {
      ++skipped;
    } else {
      guard.AddFrame(frame_bytes);
    }
    NextFramePeriod(clock, frame);
  }
  return skipped;
}

struct RateCase {
  int percent;
  bool skips;
};

class RateGuardRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateGuardRates, OnlyARateAboveOneAndAHalfTimesTheMaximumIsHeldBack) {
  zg::ManualClock clock;
  zg::EncodedRateGuard guard(clock);
  guard.SetMaxBitrate(kMaxKbps);
  const int skipped = SkippedAtSteadyRate(guard, clock, GetParam().percent, 4);
  EXPECT_EQ(skipped > 0, GetParam().skips) << skipped << " skipped";
  if (GetParam().skips) {
    // What passes stays within 1.5 times the maximum and, each second, the
    // frame that crossed it.
    const int passed = 4 * kFps - skipped;
    EXPECT_LE(passed * GetParam().percent, 4 * (kFps * 150 + GetParam().percent)) << passed << " passed";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RateGuardRates,
                         ::testing::Values(RateCase{90, false}, RateCase{140, false}, RateCase{170, true},
                                           RateCase{1000, true}),
                         [](const auto& info) { return "Percent" + std::to_string(info.param.percent); });

TEST(EncodedRateGuard, SkipsAreLoggedAtOnceThenOnceASecondWithTheCountHeldBack) {
  zg::ManualClock clock;
  zg::EncodedRateGuard guard(clock);
  guard.SetMaxBitrate(kMaxKbps);
  guard.AddFrame(kMaxKbps * 1000 / 8 * 2);  // two seconds' worth in one frame
  int frame = 0;
  std::uint64_t logged = 0;
  int lines = 0;
  int skipped = 0;
  for (int i = 0; i < kFps * 3 / 2; ++i) {
    NextFramePeriod(clock, frame);
    const zg::EncodedRateGuard::Verdict verdict = guard.BeforeFrame();
    if (!verdict.skip) continue;
    ++skipped;
    if (i == 0) {
      ASSERT_TRUE(verdict.log_skipped.has_value());
      EXPECT_EQ(*verdict.log_skipped, 1u);
      EXPECT_EQ(verdict.last_second_kbits, 2 * kMaxKbps);
    }
    if (verdict.log_skipped) {
      ++lines;
      logged += *verdict.log_skipped;
    }
  }
  // The big frame ages out within the second: skipping ends with it.
  EXPECT_GE(skipped, kFps - 2);
  EXPECT_LE(skipped, kFps);
  EXPECT_LE(lines, 2);
  EXPECT_LE(logged, static_cast<std::uint64_t>(skipped));
}

TEST(EncodedRateGuard, NoMaximumANewMaximumOrAClockSetBackEndsTheSkipping) {
  zg::ManualClock clock;
  zg::EncodedRateGuard guard(clock);
  guard.AddFrame(1u << 30);
  EXPECT_FALSE(guard.BeforeFrame().skip) << "no maximum: unguarded";
  guard.SetMaxBitrate(kMaxKbps);
  EXPECT_FALSE(guard.BeforeFrame().skip) << "frames made before a maximum are not judged by it";
  guard.AddFrame(1u << 30);
  EXPECT_TRUE(guard.BeforeFrame().skip);
  guard.SetMaxBitrate(kMaxKbps / 3);
  EXPECT_FALSE(guard.BeforeFrame().skip) << "a rate cut must not freeze the picture for the second before it";
  guard.AddFrame(1u << 30);
  EXPECT_TRUE(guard.BeforeFrame().skip);
  clock.Advance(milliseconds(-5000));
  EXPECT_FALSE(guard.BeforeFrame().skip) << "a clock set back must not hold frames back for the time it went back";
}

}  // namespace
