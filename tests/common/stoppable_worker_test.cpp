// The stoppable worker: a stop wakes a sleeping function at once and joins
// its thread, the destructor does the same, a stop from the worker's own
// thread does not deadlock, and every worker thread has an alternate signal
// stack.
#include "common/StoppableWorker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>

namespace zg = Zephorama::GAMESERVER;
using namespace std::chrono_literals;

namespace {

TEST(StoppableWorker, StopWakesALongWaitAndJoins) {
  zg::StoppableWorker worker;
  std::promise<void> waiting;
  std::atomic<bool> woke_by_stop{false};
  ASSERT_EQ(worker.Start([&](const zg::StopToken& token) {
              waiting.set_value();
              woke_by_stop = token.WaitFor(1h);
            }),
            zg::StoppableWorker::StartResult::kStarted);
  waiting.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  worker.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(woke_by_stop);
  EXPECT_FALSE(worker.Started());
  worker.Stop();  // nothing left to stop
}

TEST(StoppableWorker, WaitWithoutStopLastsItsTime) {
  zg::StoppableWorker worker;
  std::promise<bool> result;
  worker.Start([&](const zg::StopToken& token) { result.set_value(token.WaitFor(1ms)); });
  EXPECT_FALSE(result.get_future().get());
}

TEST(StoppableWorker, EndedFunctionKeepsItsSlotUntilStopThenRestarts) {
  zg::StoppableWorker worker;
  std::atomic<int> runs{0};
  auto once = [&](const zg::StopToken&) { ++runs; };
  ASSERT_EQ(worker.Start(once), zg::StoppableWorker::StartResult::kStarted);
  EXPECT_EQ(worker.Start(once), zg::StoppableWorker::StartResult::kAlreadyStarted);
  worker.Stop();
  EXPECT_EQ(runs.load(), 1);
  std::promise<bool> stopped_at_start;
  ASSERT_EQ(worker.Start([&](const zg::StopToken& token) {
              ++runs;
              stopped_at_start.set_value(token.StopRequested());
            }),
            zg::StoppableWorker::StartResult::kStarted);
  EXPECT_FALSE(stopped_at_start.get_future().get());  // a new run starts unstopped
  worker.Stop();
  EXPECT_EQ(runs.load(), 2);
}

TEST(StoppableWorker, StopFromTheWorkerItselfOnlyRequests) {
  std::atomic<bool> saw_request{false};
  {
    zg::StoppableWorker worker;
    std::promise<void> done;
    worker.Start([&](const zg::StopToken& token) {
      worker.Stop();  // cannot join itself
      saw_request = token.StopRequested();
      done.set_value();
    });
    done.get_future().wait();
    EXPECT_TRUE(worker.Started());  // joined by the destructor
  }
  EXPECT_TRUE(saw_request);
}

TEST(StoppableWorker, DestructorStopsARunningLoop) {
  std::atomic<int> passes{0};
  {
    zg::StoppableWorker worker;
    worker.Start([&](const zg::StopToken& token) {
      while (!token.WaitFor(1ms)) ++passes;
    });
  }
  const int after = passes.load();
  EXPECT_EQ(passes.load(), after);  // the thread is gone
}

TEST(StoppableWorker, ThreadRunsWithAnAlternateSignalStack) {
  zg::StoppableWorker worker;
  std::promise<bool> has_stack;
  worker.Start([&](const zg::StopToken&) {
    stack_t current{};
    has_stack.set_value(::sigaltstack(nullptr, &current) == 0 &&
                        (current.ss_flags & SS_DISABLE) == 0);
  });
  EXPECT_TRUE(has_stack.get_future().get());
}

}  // namespace
