/*
 * Exercises a pool of reusable items that also keeps a queue of filled ones. Fill creates the
 * items, Take lends one out, Enqueue and PopQueued pass it through the queue, and PutBack returns
 * it to the free side. The tests hold bare pointers and compare them by address, because getting
 * the same item back is how reuse is proved.
 */
#include "ClientBusinessHandler/AVCache.h"

#include <gtest/gtest.h>

#include "support/runtime_log_capture.h"

namespace zg = Zephorama::GAMESERVER;

namespace {

TEST(AVCache, ExhaustionIsReportedAndOnePutBackRecovers) {
  const bool logging = !zeb_test::RuntimeLogPath().empty();
  zg::AVCache cache;
  ASSERT_TRUE(cache.Fill(2));
  zg::AVCacheItem* first = nullptr;
  zg::AVCacheItem* second = nullptr;
  zg::AVCacheItem* third = nullptr;
  ASSERT_TRUE(cache.Take(first));
  ASSERT_TRUE(cache.Take(second));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(cache.Take(third));
  const std::string console = testing::internal::GetCapturedStdout();
  // The exhaustion line can be checked only when the run has a log file, hence the guard.
  if (logging) { EXPECT_FALSE(zeb_test::RuntimeLogLinesWith("AV cache exhausted...").empty()); }
  (void)console;  // the console line goes to the terminal only when there is one
  first->data = "kept";
  first->urgent = 1;
  cache.PutBack(first);
  ASSERT_TRUE(cache.Take(third));
  EXPECT_EQ(third, first);
  EXPECT_EQ(third->data, "kept");  // data is kept for the next user
  EXPECT_EQ(third->urgent, 0);     // the integers are cleared
}

TEST(AVCache, TakeOrRecycleDropsTheOldestQueuedPacket) {
  zg::AVCache cache;
  ASSERT_TRUE(cache.Fill(2));
  zg::AVCacheItem* older = nullptr;
  zg::AVCacheItem* newer = nullptr;
  ASSERT_TRUE(cache.Take(older));
  ASSERT_TRUE(cache.Take(newer));
  older->value1 = 16;
  older->value2 = 1;
  cache.Enqueue(older, false);
  cache.Enqueue(newer, false);
  zg::AVCacheItem* recycled = nullptr;
  cache.TakeOrRecycle(recycled);
  EXPECT_EQ(recycled, older);
  EXPECT_EQ(recycled->value1, 0);
  EXPECT_EQ(recycled->value2, 0);
  zg::AVCacheItem* left = nullptr;
  ASSERT_TRUE(cache.PopQueued(left));
  EXPECT_EQ(left, newer);
  EXPECT_FALSE(cache.PopQueued(left));
  // Starts out non-null, so the null seen below must have been written by TakeOrRecycle when it
  // found neither a free nor a queued item.
  zg::AVCacheItem* none = recycled;
  zg::AVCache empty;
  empty.TakeOrRecycle(none);
  EXPECT_EQ(none, nullptr);
}

TEST(AVCache, UrgentGoesAheadOfNormalItemsAndPeakNeverFalls) {
  zg::AVCache cache;
  ASSERT_TRUE(cache.Fill(5));
  std::vector<zg::AVCacheItem*> items(5);
  for (auto& item : items) ASSERT_TRUE(cache.Take(item));
  for (int i = 0; i < 3; ++i) cache.Enqueue(items[i], false);
  items[3]->urgent = 1;
  cache.Enqueue(items[3], true);
  EXPECT_TRUE(cache.IsFrontUrgent());
  // Makes five queued at once, which is the peak; the five pops that follow empty the queue and
  // must not lower it.
  cache.Enqueue(items[4], false);
  EXPECT_EQ(cache.PeakQueueLength(), 5u);
  zg::AVCacheItem* popped = nullptr;
  ASSERT_TRUE(cache.PopQueued(popped));
  EXPECT_EQ(popped, items[3]);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cache.PopQueued(popped));
  EXPECT_EQ(cache.PeakQueueLength(), 5u);
  EXPECT_FALSE(cache.IsFrontUrgent());
}

TEST(AVCache, FillHappensOnceAndClearAllowsRefill) {
  zg::AVCache cache;
  ASSERT_TRUE(cache.Fill(3));
  // A second Fill succeeds but adds nothing: capacity stays 3, not 10 or 13.
  ASSERT_TRUE(cache.Fill(10));
  EXPECT_EQ(cache.Capacity(), 3u);
  EXPECT_EQ(cache.FreeCount(), 3u);
  cache.Clear();
  EXPECT_EQ(cache.FreeCount(), 0u);
  ASSERT_TRUE(cache.Fill(4));
  EXPECT_EQ(cache.FreeCount(), 4u);
}

}  // namespace
