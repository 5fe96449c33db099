/*
 * Tests a queue that hands out events once their delay has passed, in order of due time. Most
 * tests use a fixture whose clock is a plain number, so they post, move the number and drain, with
 * no real waiting. An event's due time is the clock at posting plus its delay, and it comes out
 * only when the clock is strictly past that. The remaining tests cover the real wall clock and
 * several posting threads. The queue itself is the lock: callers wrap it in a lock_guard when
 * threads share it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/DelayedEventQueue.h"

namespace zg = Zephorama::GAMESERVER;
using namespace std::chrono_literals;

namespace {

// One tick is therefore 100 nanoseconds, the unit of the queue's clock.
constexpr std::uint64_t kTicksPerMs = 10000;

// A queue on a clock the test moves by hand.
class DelayedQueue : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStart = 133000000000000000ULL;  // a day in 2022

  zg::DelayedEvent Event(std::int32_t id, std::uint32_t delay_ms, std::int32_t param1 = 0) {
    zg::DelayedEvent event;
    event.id = id;
    event.delay_ms = delay_ms;
    event.param1 = param1;
    return event;
  }

  void Post(std::int32_t id, std::uint32_t delay_ms, std::int32_t param1 = 0) {
    std::lock_guard<zg::DelayedEventQueue> guard(queue_);
    // Push returns 1 on success. A fatal failure here leaves only this helper, and the calling
    // test goes on.
    ASSERT_EQ(queue_.Push(Event(id, delay_ms, param1)), 1);
  }

  // Ids of every event due now, in the order they come out.
  std::vector<std::int32_t> DrainDue() {
    std::vector<std::int32_t> ids;
    std::lock_guard<zg::DelayedEventQueue> guard(queue_);
    zg::DelayedEvent event;
    // The bound of 100 ends the loop even if PopDue kept reporting events; the tests post far
    // fewer.
    for (int i = 0; i < 100 && queue_.PopDue(event) == 1; ++i) ids.push_back(event.id);
    return ids;
  }

  std::uint64_t now_ = kStart;
  // The lambda reads now_ at each call, so changing the member moves the queue's time at once.
  zg::DelayedEventQueue queue_{[this] { return now_; }};
};

using Ids = std::vector<std::int32_t>;

}  // namespace

// The ids 3, 1, 2 are out of order on purpose: sorting by id would give 10, 20, 30 in place of the
// posting order 30, 10, 20.
TEST_F(DelayedQueue, EqualDueTimesComeOutInPostingOrder) {
  Post(3, 5, 30);
  Post(1, 5, 10);
  Post(2, 5, 20);
  now_ += 6 * kTicksPerMs;
  zg::DelayedEvent event;
  std::vector<std::int32_t> params;
  while (queue_.PopDue(event) == 1 && params.size() < 10) params.push_back(event.param1);
  EXPECT_EQ(params, (std::vector<std::int32_t>{30, 10, 20}));
}

// The due time equals the posting time here, and an equal clock does not count as due.
TEST_F(DelayedQueue, DelayZeroIsDueOnlyAfterTheClockAdvances) {
  Post(1, 0);
  EXPECT_EQ(DrainDue(), Ids{});
  now_ += kTicksPerMs;
  EXPECT_EQ(DrainDue(), Ids{1});
}

// Counted from the start, the first event is due at 10 ms and the second at 1 + 5 = 6 ms. One tick
// past 6 ms releases the second; 5 ms later the clock is one tick past 11 ms, which releases the
// first.
TEST_F(DelayedQueue, LaterPostWithShorterDelayComesFirst) {
  Post(10, 10);
  now_ += kTicksPerMs;
  Post(5, 5);
  now_ += 5 * kTicksPerMs;  // the second is due at exactly now: not yet
  EXPECT_EQ(DrainDue(), Ids{});
  now_ += 1;
  EXPECT_EQ(DrainDue(), Ids{5});
  now_ += 5 * kTicksPerMs;
  EXPECT_EQ(DrainDue(), Ids{10});
}

TEST_F(DelayedQueue, LongDelaysAreHonouredInFull) {
  const struct {
    // The largest 32-bit delay is 4294967295 ms, almost 50 days. In ticks it is 10000 times that,
    // which a 32-bit product would wrap to a much earlier due time.
    std::uint32_t delay_ms;
  } cases[] = {{600000}, {std::numeric_limits<std::uint32_t>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    // Each case starts from the same time; the queue is empty again because the previous case
    // drained its event.
    now_ = kStart;
    Post(7, c.delay_ms);
    // One millisecond short of due. The delay is widened to 64 bits before the multiplication.
    now_ += (std::uint64_t{c.delay_ms} - 1) * kTicksPerMs;
    EXPECT_EQ(DrainDue(), Ids{});
    now_ += kTicksPerMs;  // exactly due
    EXPECT_EQ(DrainDue(), Ids{});
    now_ += 1;
    EXPECT_EQ(DrainDue(), Ids{7});
  }
}

TEST_F(DelayedQueue, RemoveByIdKeepsTheOthersInOrder) {
  for (std::int32_t id : {4, 9, 6, 9, 9}) Post(id, 1);
  queue_.RemoveById(2);  // held by none
  // Three events carry id 9 and all must go, not just the first match.
  queue_.RemoveById(9);
  now_ += 2 * kTicksPerMs;
  EXPECT_EQ(DrainDue(), (Ids{4, 6}));
}

TEST_F(DelayedQueue, NothingDueLeavesTheCallersEventAlone) {
  // Filled with values that the posted event does not have, so any write by a PopDue that returns
  // 0 would show.
  zg::DelayedEvent event = Event(42, 3, 99);
  EXPECT_EQ(queue_.PopDue(event), 0);  // empty
  Post(1, 1);
  EXPECT_EQ(queue_.PopDue(event), 0);  // not due
  EXPECT_EQ(event.id, 42);
  EXPECT_EQ(event.delay_ms, 3u);
  EXPECT_EQ(event.param1, 99);
}

TEST_F(DelayedQueue, PoppedEventCarriesItsCallbackAndParameters) {
  std::intptr_t seen[3] = {};
  zg::DelayedEvent posted = Event(1030, 0, -4);
  posted.param2 = 2;
  // Captures seen by reference, which holds because the callback runs before this function
  // returns.
  posted.callback = [&seen](std::int32_t id, std::intptr_t p1, std::int32_t p2) {
    seen[0] = id;
    seen[1] = p1;
    seen[2] = p2;
  };
  ASSERT_EQ(queue_.Push(posted), 1);
  now_ += kTicksPerMs;
  zg::DelayedEvent event;
  ASSERT_EQ(queue_.PopDue(event), 1);
  EXPECT_EQ(event.delay_ms, 0u);
  ASSERT_TRUE(event.callback);
  // Popping hands the callback over with its arguments, and the test runs it as a consumer would.
  event.callback(event.id, event.param1, event.param2);
  EXPECT_EQ(seen[0], 1030);
  EXPECT_EQ(seen[1], -4);
  EXPECT_EQ(seen[2], 2);
}

TEST_F(DelayedQueue, OwnerHoldingTheLockMayPostAgain) {
  // The lock must be recursive: Post and DrainDue both take it again while this guard holds it,
  // and a plain mutex would block here.
  std::lock_guard<zg::DelayedEventQueue> outer(queue_);
  Post(1, 0);  // takes the lock a second time on this thread
  now_ += kTicksPerMs;
  EXPECT_EQ(DrainDue(), Ids{1});
}

TEST(DelayedQueueClock, WallClockIsUtcInMillisecondsOnThe1601Scale) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = zg::DelayedEventQueue::WallClockNow();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_EQ(now % kTicksPerMs, 0u);
  // 11644473600000 ms is the span from 1601 to 1970: 134774 days of 86400000 ms. Taking it off
  // gives Unix time, which must lie between the two readings around the call.
  const std::uint64_t unix_ms = now / kTicksPerMs - 11644473600000ULL;
  EXPECT_GE(unix_ms, static_cast<std::uint64_t>(before));
  EXPECT_LE(unix_ms, static_cast<std::uint64_t>(after));
}

TEST(DelayedQueueClock, DefaultQueueRunsOnTheWallClock) {
  zg::DelayedEventQueue queue;
  zg::DelayedEvent event;
  event.id = 5;
  ASSERT_EQ(queue.Push(event), 1);
  zg::DelayedEvent out;
  int popped = 0;
  // The limit is measured on the steady clock, so a change of the wall clock cannot stretch or
  // shorten it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (popped == 0 && std::chrono::steady_clock::now() < deadline) {
    popped = queue.PopDue(out);
    if (popped == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(popped, 1);
  EXPECT_EQ(out.id, 5);
}

TEST(DelayedQueueThreads, PostersAndAPopperUnderTheLock) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 1000;
  // Each reading of this clock is one tick later, so every post is due at once.
  std::atomic<std::uint64_t> ticks{1000};
  zg::DelayedEventQueue queue([&ticks] { return ticks.fetch_add(1); });

  std::vector<std::future<void>> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.push_back(std::async(std::launch::async, [&queue, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        zg::DelayedEvent event;
        event.id = p;
        event.param1 = i;
        std::lock_guard<zg::DelayedEventQueue> guard(queue);
        queue.Push(event);
      }
    }));
  }
  // Holds, per poster, the param1 expected next. The events of different posters may interleave
  // freely, but each poster's own must arrive as 0, 1, 2 and so on.
  std::vector<int> next(kPosters, 0);
  bool in_order = true;
  int popped = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (popped < kPosters * kPerPoster && std::chrono::steady_clock::now() < deadline) {
    zg::DelayedEvent event;
    int got = 0;
    {
      std::lock_guard<zg::DelayedEventQueue> guard(queue);
      got = queue.PopDue(event);
    }
    if (got == 0) {
      // Reached after the guard's block has ended, so posters can take the lock while this thread
      // yields.
      std::this_thread::yield();
      continue;
    }
    ++popped;
    in_order &= event.param1 == next[event.id]++;
  }
  // Joins the posters' work before the results are judged, also when the deadline ended the loop
  // early.
  for (auto& poster : posters) poster.wait();
  EXPECT_EQ(popped, kPosters * kPerPoster);
  EXPECT_TRUE(in_order);  // each poster's events come out in its posting order
}
