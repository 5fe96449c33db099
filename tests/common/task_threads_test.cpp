// Short tasks on threads of their own that their owner stops and joins.
#include "common/TaskThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using namespace std::chrono_literals;

// Stop wakes a task that sleeps through its token and returns only once the
// task has ended; a task asked for afterwards never runs.
TEST(TaskThreads, StopEndsRunningTasksAndRefusesLaterOnes) {
  zg::TaskThreads tasks;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.Run([&](const zg::StopToken& token) {
      ++started;
      while (!token.WaitFor(1h)) {
      }
      ++ended;
    }));
  }
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return started == 3; }));
  tasks.Stop();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(tasks.Count(), 0u);

  std::atomic<bool> ran{false};
  EXPECT_FALSE(tasks.Run([&](const zg::StopToken&) { ran = true; }));
  tasks.Stop();
  EXPECT_FALSE(ran);
}

// Many short tasks one after the other leave no pile of ended threads.
TEST(TaskThreads, FinishedTasksAreJoinedAsNewOnesStart) {
  zg::TaskThreads tasks;
  std::atomic<int> done{0};
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(tasks.Run([&](const zg::StopToken&) { ++done; }));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return done == i; }));
  }
  // The last ones may still be on their way out when the next one starts.
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    tasks.Run([](const zg::StopToken&) {});
    return tasks.Count() <= 3;
  }));
}

// A task that stops its own group is asked to stop like the others and
// joined later, by the group's end, not by itself.
TEST(TaskThreads, ATaskThatStopsItsGroupIsJoinedByTheGroupsEnd) {
  std::atomic<bool> other_ended{false};
  std::atomic<bool> saw_stop{false};
  {
    zg::TaskThreads tasks;
    ASSERT_TRUE(tasks.Run([&](const zg::StopToken& token) {
      while (!token.WaitFor(1h)) {
      }
      other_ended = true;
    }));
    std::atomic<bool> stopped{false};
    ASSERT_TRUE(tasks.Run([&](const zg::StopToken& token) {
      tasks.Stop();
      saw_stop = token.StopRequested();
      stopped = true;
    }));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return stopped.load(); }));
    EXPECT_TRUE(other_ended);
    EXPECT_EQ(tasks.Count(), 1u);
  }
  EXPECT_TRUE(saw_stop);
}

}  // namespace
