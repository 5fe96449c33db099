// The optimised pacer: the tick timer's wait table, its ticks on the real
// clock, the process-wide "Capture Success" event, the one tick timer per
// process and its hand-over, and the pacer choice by the switch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "GameProxy/FBCObjectEx/CFBCOptimizeThread.h"
#include "GameProxy/FBCObjectEx/CFBCThread.h"
#include "GameProxy/FBCObjectEx/FramePacerFactory.h"
#include "platform/media/named_event_registry.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

struct CallTimes {
  std::mutex lock;
  std::vector<SteadyTime> times;
  static int Tick(void* context) {
    auto* self = static_cast<CallTimes*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->times.push_back(std::chrono::steady_clock::now());
    return 0;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return times.size();
  }
};

std::deque<std::uint32_t> Window(std::size_t entries, std::uint32_t first_ms, std::uint32_t step_ms) {
  std::deque<std::uint32_t> window;
  for (std::size_t i = 0; i < entries; ++i) window.push_back(first_ms + static_cast<std::uint32_t>(i) * step_ms);
  return window;
}

TEST(OptimizePacerTest, TickWaitFollowsTheWindowOfTheLast51Calls) {
  struct Case {
    std::deque<std::uint32_t> window;
    std::uint32_t wait_ms;
  };
  const std::vector<Case> cases = {
      {{}, 17},
      {Window(50, 1000, 1), 17},            // not full yet
      {Window(51, 1000, 18), 11},           // span 900: (1000 - 900) / 9
      {Window(51, 1000, 19), 17},           // span 950 is above 918: too slow
      {Window(51, 1000, 10), 55},           // span 500: (1000 - 500) / 9
      {Window(51, 1000, 0), 111},           // all at once
      {Window(51, 4294967000u, 10), 55},    // the millisecond counter wraps
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(zg::CFBCOptimizeThread::TickWaitMs(cases[i].window), cases[i].wait_ms) << "case " << i;
  }
  auto span_918 = Window(51, 0, 18);
  span_918.back() = 918;
  EXPECT_EQ(zg::CFBCOptimizeThread::TickWaitMs(span_918), 9u) << "918 ms is still on track";
}

TEST(OptimizePacerTest, WithoutCaptureSignalsTheTickTimerCallsAboutEvery18Ms) {
  CallTimes calls;
  zg::CFBCOptimizeThread pacer;
  ASSERT_EQ(pacer.StartSleepMode(&calls, &CallTimes::Tick), 1);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(calls.Count(), 0u) << "nothing before the first resume";
  ASSERT_EQ(pacer.Resume(), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return calls.Count() >= 21; }));
  ASSERT_EQ(pacer.Pause(), 1);
  std::lock_guard<std::mutex> guard(calls.lock);
  const double mean_ms =
      std::chrono::duration<double, std::milli>(calls.times[20] - calls.times[0]).count() / 20.0;
  // Delays on a loaded machine only lengthen the interval: the upper bound
  // only tells milliseconds from a wrong unit.
  EXPECT_GE(mean_ms, 17.0);
  EXPECT_LT(mean_ms, 500.0);
}

TEST(OptimizePacerTest, RefusesFrameRatesBelowOneLikeTheNormalPacer) {
  zg::CFBCOptimizeThread pacer;
  EXPECT_EQ(pacer.SetFps(0), 0);
  EXPECT_EQ(pacer.GetFps(), 60);
  EXPECT_EQ(pacer.SetFps(144), 1);
}

// The first optimised pacer holds the process's tick timer; a second one is
// woken by the "Capture Success" event only, and answers a pause although
// no frame comes. Once the first is gone, the next one gets the timer.
TEST(OptimizePacerTest, OneTickTimerPerProcessAndTheSharedCaptureEvent) {
  CallTimes first_calls;
  auto first = std::make_unique<zg::CFBCOptimizeThread>();
  ASSERT_EQ(first->StartSleepMode(&first_calls, &CallTimes::Tick), 1);
  ASSERT_EQ(first->Resume(), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return first_calls.Count() >= 2; }));
  ASSERT_EQ(first->Pause(), 1);

  CallTimes second_calls;
  zg::CFBCOptimizeThread second;
  ASSERT_EQ(second.StartSleepMode(&second_calls, &CallTimes::Tick), 1);
  ASSERT_EQ(second.Resume(), 1);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(second_calls.Count(), 0u) << "the tick timer serves the first pacer only";

  auto capture_success = zp::NamedEventRegistry::Instance().Open("Capture Success", zp::EventReset::kAuto);
  for (std::size_t i = 1; i <= 5; ++i) {
    capture_success->Set();
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return second_calls.Count() >= i; })) << "signal " << i;
  }
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(second_calls.Count(), 5u) << "one call per signal";
  EXPECT_EQ(second.Pause(), 1);

  const std::size_t first_count = first_calls.Count();
  first.reset();
  EXPECT_EQ(first_calls.Count(), first_count) << "a paused pacer takes no capture signal";

  CallTimes third_calls;
  zg::CFBCOptimizeThread third;
  ASSERT_EQ(third.StartSleepMode(&third_calls, &CallTimes::Tick), 1);
  ASSERT_EQ(third.Resume(), 1);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return third_calls.Count() >= 3; })) << "the freed timer is taken again";
}

class FramePacerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(zeb_test::RuntimeLogPath().empty()); }
};

TEST_F(FramePacerFactoryTest, TheSwitchChoosesThePacer) {
  zeb_test::RuntimeLogDelta log;
  auto optimised = zg::MakeFramePacer(1, 7);
  EXPECT_NE(dynamic_cast<zg::CFBCOptimizeThread*>(optimised.get()), nullptr);
  for (const std::int32_t value : {0, 2, -1}) {
    auto normal = zg::MakeFramePacer(value, 8);
    EXPECT_NE(dynamic_cast<zg::CFBCThread*>(normal.get()), nullptr) << value;
  }
  EXPECT_EQ(log.Of("[Encoder][7] Start optimize encode"), 1u);
  EXPECT_EQ(log.Of("[Encoder][8] Start normal encode"), 3u);
}

}  // namespace
