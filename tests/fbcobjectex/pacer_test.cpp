// The normal pacer: refusals, the parked start, the pause and resume
// hand-shakes on the real clock, and its pacing on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "GameProxy/FBCObjectEx/CFBCThread.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using namespace std::chrono_literals;

struct Counter {
  std::atomic<int> calls{0};
  static int Tick(void* context) {
    static_cast<Counter*>(context)->calls.fetch_add(1);
    return 0;
  }
};

class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(zeb_test::RuntimeLogPath().empty()); }
};

TEST_F(PacerTest, RefusesToStartWithoutRateCallbackOrContext) {
  Counter counter;
  zg::CFBCThread no_callback;
  EXPECT_EQ(no_callback.StartSleepMode(&counter, nullptr), 0);
  zg::CFBCThread no_context;
  EXPECT_EQ(no_context.StartSleepMode(nullptr, &Counter::Tick), 0);
  EXPECT_EQ(no_context.Resume(), 0);  // no thread was started
}

TEST_F(PacerTest, RefusesFrameRatesBelowOneAndKeepsTheRate) {
  zeb_test::RuntimeLogDelta log;
  zg::CFBCThread pacer;
  EXPECT_EQ(pacer.GetFps(), 60);
  EXPECT_EQ(pacer.SetFps(0), 0);
  EXPECT_EQ(pacer.SetFps(-5), 0);
  EXPECT_EQ(pacer.GetFps(), 60);
  EXPECT_EQ(log.Of("[CFBCThread::SetFps] refused frame rate"), 2u);
  EXPECT_EQ(pacer.SetFps(30), 1);
  EXPECT_EQ(pacer.GetFps(), 30);
}

TEST_F(PacerTest, StartedPacerWaitsForTheFirstResume) {
  Counter counter;
  zg::CFBCThread pacer;
  ASSERT_EQ(pacer.StartSleepMode(&counter, &Counter::Tick), 1);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(counter.calls.load(), 0);
  EXPECT_EQ(pacer.IsRunning(), 0);
  EXPECT_EQ(pacer.Pause(), 1);  // not running: at once
}

// Both timings: a loop waiting for a picture that never comes still
// answers the hand-shakes.
TEST_F(PacerTest, ResumeAndPauseReturnAfterTheLoopAcknowledged) {
  for (const zg::PacerTiming timing : {zg::PacerTiming::kAtPeriodStart, zg::PacerTiming::kAtPicture}) {
    SCOPED_TRACE(timing == zg::PacerTiming::kAtPicture ? "at picture" : "at period start");
    Counter counter;
    zg::CFBCThread pacer(zg::MonotonicFrameClock::Instance(), timing);
    pacer.SetFps(200);
    ASSERT_EQ(pacer.StartSleepMode(&counter, &Counter::Tick), 1);
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(pacer.Resume(), 1);
      EXPECT_EQ(pacer.IsRunning(), 1);
      EXPECT_EQ(pacer.Resume(), 1);  // already running
      const int before = counter.calls.load();
      EXPECT_TRUE(zeb_test::WaitUntil([&] { return counter.calls.load() >= before + 3; }));
      ASSERT_EQ(pacer.Pause(), 1);
      EXPECT_EQ(pacer.IsRunning(), 0);
      const int parked = counter.calls.load();
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(counter.calls.load(), parked) << "a call after the pause was acknowledged";
    }
  }
}

// Records the virtual time of every call and spends `cost_ns` in it.
struct TimedCallback {
  zg::VirtualFrameClock* clock = nullptr;
  std::uint64_t cost_ns = 0;
  std::size_t wanted = 0;
  std::mutex lock;
  std::vector<std::uint64_t> starts;

  static int Tick(void* context) {
    auto* self = static_cast<TimedCallback*>(context);
    {
      std::lock_guard<std::mutex> guard(self->lock);
      if (self->starts.size() < self->wanted) self->starts.push_back(self->clock->NowNs());
    }
    self->clock->AdvanceNs(self->cost_ns);
    return 0;
  }
  bool Done() {
    std::lock_guard<std::mutex> guard(lock);
    return starts.size() >= wanted;
  }
};

struct PacingCase {
  int fps;
  std::uint64_t cost_ms;
  double mean_interval_ms;
  double min_interval_ms;
  float reported_fps;
};

class PacingTest : public PacerTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(PacingTest, CallsAtTheDeadlinesOfTheVirtualClock) {
  const PacingCase c = GetParam();
  zg::VirtualFrameClock clock;
  TimedCallback callback;
  callback.clock = &clock;
  callback.cost_ns = c.cost_ms * 1000000u;
  callback.wanted = 121;
  zg::CFBCThread pacer(clock);
  pacer.SetFps(c.fps);
  ASSERT_EQ(pacer.StartSleepMode(&callback, &TimedCallback::Tick), 1);
  ASSERT_EQ(pacer.Resume(), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return callback.Done(); }));
  zg::FrameStats stats;
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return pacer.GetStats(&stats) == 1; }));
  ASSERT_EQ(pacer.Pause(), 1);

  std::lock_guard<std::mutex> guard(callback.lock);
  const auto& t = callback.starts;
  const double mean_ms = static_cast<double>(t.back() - t.front()) / 1e6 / static_cast<double>(t.size() - 1);
  EXPECT_NEAR(mean_ms, c.mean_interval_ms, 0.01);
  for (std::size_t i = 1; i < t.size(); ++i) {
    const double interval_ms = static_cast<double>(t[i] - t[i - 1]) / 1e6;
    ASSERT_GE(interval_ms, c.min_interval_ms - 1e-6) << "burst at call " << i;
  }
  EXPECT_NEAR(stats.fps, c.reported_fps, 1.0f);
  EXPECT_NEAR(stats.avg_ms, static_cast<float>(c.cost_ms), 0.01f);
  EXPECT_EQ(stats.ready, 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacingTest,
                         ::testing::Values(PacingCase{60, 5, 1000.0 / 60, 16.666, 60.0f},
                                           // Late calls skip the missed frame times: no catching up.
                                           PacingCase{60, 40, 40.0, 40.0, 25.0f},
                                           PacingCase{120, 1, 1000.0 / 120, 8.333, 120.0f}),
                         [](const ::testing::TestParamInfo<PacingCase>& info) {
                           return "fps" + std::to_string(info.param.fps) + "_cost" +
                                  std::to_string(info.param.cost_ms) + "ms";
                         });

// Timed to pictures, the call of a frame period comes with the period's
// first new picture, a picture during a call is encoded at the next period's
// start, a second picture in one period waits for the next period, and a
// period without a picture ends with a call.
TEST_F(PacerTest, CallsTimedToPicturesKeepOneCallPerPeriod) {
  constexpr std::uint64_t kMs = 1000000u;
  zg::VirtualFrameClock clock;
  const std::uint64_t t0 = clock.NowNs();
  TimedCallback callback;
  callback.clock = &clock;
  callback.cost_ns = 1 * kMs;
  callback.wanted = 8;
  zg::CFBCThread pacer(clock, zg::PacerTiming::kAtPicture);
  pacer.SetFps(50);  // periods of 20 ms from t0
  for (const std::uint64_t at_ms : {5, 25, 26, 47, 47, 85, 86, 87}) {
    clock.ScheduleAt(t0 + at_ms * kMs, [&pacer] { pacer.NotifyPicture(); });
  }
  ASSERT_EQ(pacer.StartSleepMode(&callback, &TimedCallback::Tick), 1);
  ASSERT_EQ(pacer.Resume(), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return callback.Done(); }));
  ASSERT_EQ(pacer.Pause(), 1);

  std::lock_guard<std::mutex> guard(callback.lock);
  std::vector<std::uint64_t> at_ms;
  for (const std::uint64_t start : callback.starts) at_ms.push_back((start - t0) / kMs);
  // 25: the picture at 26 came during that call, so the next period [40, 60)
  // calls at its start; the pictures at 47 wait for the period [60, 80),
  // called at its start; the three pictures of [80, 100) make one call at
  // 85 and one at 100; then each empty period ends with a call.
  const std::vector<std::uint64_t> want = {5, 25, 40, 60, 85, 100, 140, 160};
  EXPECT_EQ(at_ms, want);
}

struct TimerLoopCase {
  int fps;
  std::uint64_t cost_ms;
  double mean_interval_ms;
  double min_interval_ms;
  double max_interval_ms;
};

class TimerLoopTest : public PacerTest, public ::testing::WithParamInterface<TimerLoopCase> {};

// The timer-driven loop sleeps whole milliseconds and carries the parts of a
// millisecond over, so its mean interval matches the frame rate exactly
// while no single interval strays by more than two milliseconds.
TEST_P(TimerLoopTest, CarriesPartsOfAMillisecondOverAndSkipsWhenLate) {
  const TimerLoopCase c = GetParam();
  zg::VirtualFrameClock clock;
  TimedCallback callback;
  callback.clock = &clock;
  callback.cost_ns = c.cost_ms * 1000000u;
  callback.wanted = 241;
  zg::CFBCThread pacer(clock);
  pacer.SetFps(c.fps);
  ASSERT_EQ(pacer.Start(&callback, &TimedCallback::Tick), 1);
  ASSERT_EQ(pacer.Resume(), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return callback.Done(); }));
  ASSERT_EQ(pacer.Pause(), 1);

  std::lock_guard<std::mutex> guard(callback.lock);
  const auto& t = callback.starts;
  const double mean_ms = static_cast<double>(t.back() - t.front()) / 1e6 / static_cast<double>(t.size() - 1);
  EXPECT_NEAR(mean_ms, c.mean_interval_ms, 0.02);
  for (std::size_t i = 1; i < t.size(); ++i) {
    const double interval_ms = static_cast<double>(t[i] - t[i - 1]) / 1e6;
    ASSERT_GE(interval_ms, c.min_interval_ms - 1e-6) << "call " << i;
    ASSERT_LE(interval_ms, c.max_interval_ms + 1e-6) << "call " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, TimerLoopTest,
                         ::testing::Values(TimerLoopCase{60, 5, 1000.0 / 60, 16.0, 18.0},
                                           TimerLoopCase{120, 1, 1000.0 / 120, 8.0, 10.0},
                                           TimerLoopCase{30, 0, 1000.0 / 30, 33.0, 35.0},
                                           TimerLoopCase{60, 40, 40.0, 40.0, 40.0}),
                         [](const ::testing::TestParamInfo<TimerLoopCase>& info) {
                           return "fps" + std::to_string(info.param.fps) + "_cost" +
                                  std::to_string(info.param.cost_ms) + "ms";
                         });

TEST_F(PacerTest, TimerLoopWaitsForTheFirstResumeAndStopsWhenDestroyed) {
  Counter counter;
  {
    zg::CFBCThread pacer;
    pacer.SetFps(200);
    ASSERT_EQ(pacer.Start(&counter, &Counter::Tick), 1);
    EXPECT_EQ(pacer.Start(&counter, &Counter::Tick), 0) << "one thread per pacer";
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(counter.calls.load(), 0);
    ASSERT_EQ(pacer.Resume(), 1);
    EXPECT_TRUE(zeb_test::WaitUntil([&] { return counter.calls.load() >= 3; }));
  }
  const int after = counter.calls.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter.calls.load(), after);
}

TEST_F(PacerTest, StatisticsAreHandedOutOncePerWindow) {
  zg::VirtualFrameClock clock;
  TimedCallback callback;
  callback.clock = &clock;
  callback.cost_ns = 2000000u;
  callback.wanted = 10;
  zg::CFBCThread pacer(clock);
  zg::FrameStats stats;
  EXPECT_EQ(pacer.GetStats(&stats), 0);
  ASSERT_EQ(pacer.StartSleepMode(&callback, &TimedCallback::Tick), 1);
  ASSERT_EQ(pacer.Resume(), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return pacer.GetStats(&stats) == 1; }));
  ASSERT_EQ(pacer.Pause(), 1);
  pacer.GetStats(&stats);  // a window that closed before the pause may still wait
  EXPECT_EQ(pacer.GetStats(&stats), 0) << "a window is handed out once";
}

TEST_F(PacerTest, RateChangeTakesEffectAtTheNextFrame) {
  zg::VirtualFrameClock clock;
  TimedCallback callback;
  callback.clock = &clock;
  callback.wanted = 1000000;
  zg::CFBCThread pacer(clock);
  pacer.SetFps(10);
  ASSERT_EQ(pacer.StartSleepMode(&callback, &TimedCallback::Tick), 1);
  ASSERT_EQ(pacer.Resume(), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(callback.lock);
    return callback.starts.size() >= 5;
  }));
  ASSERT_EQ(pacer.Pause(), 1);
  pacer.SetFps(50);
  std::size_t resumed_at = 0;
  {
    std::lock_guard<std::mutex> guard(callback.lock);
    resumed_at = callback.starts.size();
  }
  ASSERT_EQ(pacer.Resume(), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(callback.lock);
    return callback.starts.size() >= resumed_at + 5;
  }));
  ASSERT_EQ(pacer.Pause(), 1);
  std::lock_guard<std::mutex> guard(callback.lock);
  const auto& t = callback.starts;
  EXPECT_EQ(t[1] - t[0], 100000000u);
  EXPECT_EQ(t[resumed_at + 2] - t[resumed_at + 1], 20000000u);
}

}  // namespace
