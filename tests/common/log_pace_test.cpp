// The hot-path log gate: the first event passes at once, a burst inside the
// interval is held back and counted into the next line, and threads that
// admit at once lose no count.
#include "common/LogPace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zg = Zephorama::GAMESERVER;
using namespace std::chrono_literals;

TEST(LogPace, FirstPassesThenOneLinePerIntervalCarryingTheHeldBackCount) {
  zg::ManualClock clock;
  zg::LogPace pace(1s, clock);
  EXPECT_EQ(pace.Admit(), 1u);
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(pace.Admit().has_value());
  EXPECT_EQ(pace.Pending(), 59u);
  clock.Advance(999ms);
  EXPECT_FALSE(pace.Admit().has_value());
  clock.Advance(1ms);
  EXPECT_EQ(pace.Admit(), 61u);
  EXPECT_EQ(pace.Pending(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(pace.Admit(), 1u);
}

TEST(LogPace, ConcurrentEventsAreAllCounted) {
  zg::ManualClock clock;
  zg::LogPace pace(1s, clock);
  std::atomic<std::uint64_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (auto count = pace.Admit()) admitted += *count;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted + pace.Pending(), 4000u);
}
