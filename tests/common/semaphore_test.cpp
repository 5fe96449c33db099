/*
 * Checks the counting semaphore from outside, by whether waits finish in time. Waits that may
 * block run in std::async tasks, so the test thread can watch their futures. A 100 ms timeout
 * shows that a wait is still blocked, and a later post must then let it end.
 */
#include "common/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace zg = Zephorama::GAMESERVER;
using namespace std::chrono_literals;

namespace {

// An upper limit, not a delay: wait_for returns as soon as the task ends.
constexpr auto kDeadline = 30s;

}  // namespace

TEST(Semaphore, ThirdWaitBlocksUntilTheNextPost) {
  zg::Semaphore semaphore(0);
  semaphore.Post();
  semaphore.Post();
  semaphore.Wait();
  semaphore.Wait();
  auto third = std::async(std::launch::async, [&semaphore] { semaphore.Wait(); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  semaphore.Post();
  EXPECT_EQ(third.wait_for(kDeadline), std::future_status::ready);
}

TEST(Semaphore, InitialCountIsAvailable) {
  zg::Semaphore semaphore(2);
  auto waits = std::async(std::launch::async, [&semaphore] {
    semaphore.Wait();
    semaphore.Wait();
  });
  EXPECT_EQ(waits.wait_for(kDeadline), std::future_status::ready);
}

TEST(Semaphore, EveryPostReleasesExactlyOneWait) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 2000;
  // Declared before the futures, so on scope exit the futures' destructors join the tasks while
  // the semaphore still exists.
  zg::Semaphore semaphore(0);
  std::atomic<int> consumed{0};
  std::vector<std::future<void>> consumers;
  std::vector<std::future<void>> producers;
  for (int t = 0; t < kThreads; ++t) {
    consumers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < kPerThread; ++i) {
        semaphore.Wait();
        ++consumed;
      }
    }));
  }
  for (int t = 0; t < kThreads; ++t) {
    producers.push_back(std::async(std::launch::async, [&semaphore] {
      for (int i = 0; i < kPerThread; ++i) semaphore.Post();
    }));
  }
  bool finished = true;
  // &= does not short-circuit, so each future gets its own wait.
  for (auto& future : producers) finished &= future.wait_for(kDeadline) == std::future_status::ready;
  for (auto& future : consumers) finished &= future.wait_for(kDeadline) == std::future_status::ready;
  if (!finished) {
    // Release any consumer stuck on a lost post so the test ends.
    for (int i = 0; i < kThreads * kPerThread; ++i) semaphore.Post();
  }
  // Asserted only after the release loop, because a failure returns at once and the futures'
  // destructors then block until the consumers end.
  ASSERT_TRUE(finished);
  EXPECT_EQ(consumed.load(), kThreads * kPerThread);

  // Nothing is left over: one more wait blocks until one more post.
  auto extra = std::async(std::launch::async, [&semaphore] { semaphore.Wait(); });
  EXPECT_EQ(extra.wait_for(100ms), std::future_status::timeout);
  semaphore.Post();
  EXPECT_EQ(extra.wait_for(kDeadline), std::future_status::ready);
}
