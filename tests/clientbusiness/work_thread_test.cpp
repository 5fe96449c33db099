#include "ClientBusinessHandler/WorkThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace zg = Zephorama::GAMESERVER;

namespace {

TEST(WorkThread, ItemsRunOneAtATimeInPostingOrderAndPostsInADrainRunNext) {
  zg::WorkThread work(zg::SystemClock::instance(), nullptr);
  std::mutex lock;
  std::vector<std::string> ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};
  auto item = [&](std::string name) {
    return zg::PendingWork{[&, name] {
                             if (running.fetch_add(1) != 0) overlap = true;
                             { std::lock_guard<std::mutex> guard(lock); ran.push_back(name); }
                             running.fetch_sub(1);
                           },
                           name};
  };
  std::thread a([&] { work.Post(item("A"), ""); });
  a.join();
  std::thread b([&] { work.Post(item("B"), ""); });
  b.join();
  work.Post({[&] {
               { std::lock_guard<std::mutex> guard(lock); ran.push_back("C"); }
               work.Post(item("C2"), "posted inside");
             },
             "C"},
            "");
  work.Post(item("D"), "");
  work.Start();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { std::lock_guard<std::mutex> g(lock); return ran.size() == 5; }));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(ran, (std::vector<std::string>{"A", "B", "C", "D", "C2"}));
  EXPECT_FALSE(overlap);
}

TEST(WorkThread, RoundRunsAfterTheIntervalAndPostsAfterStopNeverRun) {
  zg::ManualClock clock;
  std::atomic<int> rounds{0};
  zg::WorkThread work(clock, [&] { rounds += 1; });
  work.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rounds, 0);
  clock.Advance(zg::WorkThread::kRoundInterval + std::chrono::milliseconds(1));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rounds == 1; }));
  work.Stop();
  std::atomic<bool> ran{false};
  work.Post({[&] { ran = true; }, "late"}, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);
  EXPECT_EQ(work.QueuedCount(), 1u);
}

// The stop order's flag ends the thread like Stop: the drain that set it
// still runs to its end, later posts stay queued.
TEST(WorkThread, TheStoppingFlagEndsTheThreadAfterItsDrain) {
  std::atomic<bool> stopping{false};
  zg::WorkThread work(zg::SystemClock::instance(), nullptr, [&] { return stopping.load(); });
  std::atomic<int> ran{0};
  zeb_test::RuntimeLogDelta log;
  work.Post({[&] {
               stopping = true;
               work.Post({[&] { ran += 1; }, "posted by the stop"}, "");
             },
             "stop order"},
            "");
  work.Start();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return log.Of("[ClientBusinessHandler::WorkThread] quiting.") == 1; }));
  EXPECT_EQ(ran.load(), 1);
  work.Post({[&] { ran += 1; }, "late"}, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(work.QueuedCount(), 1u);
}

}  // namespace
