#include "ClientBusinessHandler/WorkThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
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

// Holds the thread inside an item of the agent's own until released, so
// that later posts wait.
class Blocker {
 public:
  explicit Blocker(zg::WorkThread& work) {
    work.Post({[this] {
                 entered_.set_value();
                 release_.get_future().wait();
               },
               "blocker"},
              "");
  }
  void WaitEntered() { ASSERT_EQ(entered_.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
};

// What ran, in order.
class Ran {
 public:
  zg::PendingWork Item(const std::string& name) {
    return {[this, name] {
              std::lock_guard<std::mutex> guard(lock_);
              names_.push_back(name);
            },
            name};
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> guard(lock_);
    return names_;
  }
  bool WaitCount(std::size_t count) {
    return zeb_test::WaitUntil([&] { return Names().size() >= count; });
  }

 private:
  std::mutex lock_;
  std::vector<std::string> names_;
};

// The agent's items run before the players' waiting ones, each lane in its
// posting order, one item at a time; an offer request asked again while the
// first waits takes its place, from its own link only.
TEST(WorkThread, TheAgentsItemsRunFirstAndAWaitingOfferIsReplacedByTheNewerOne) {
  zg::WorkThread work(zg::SystemClock::instance(), nullptr);
  work.Start();
  Blocker blocker(work);
  blocker.WaitEntered();
  Ran ran;
  using zg::PlayerPost;
  using zg::Waiting;
  EXPECT_EQ(work.PostFromLink(7, ran.Item("player 7 a"), ""), PlayerPost::kQueued);
  EXPECT_EQ(work.PostFromLink(7, ran.Item("offer"), "first", Waiting::kLatestOnly), PlayerPost::kQueued);
  EXPECT_EQ(work.PostFromLink(std::nullopt, ran.Item("data channel"), ""), PlayerPost::kQueued);
  work.Post(ran.Item("stop order"), "");
  EXPECT_EQ(work.PostFromLink(8, ran.Item("offer"), "other link", Waiting::kLatestOnly), PlayerPost::kQueued);
  zeb_test::RuntimeLogDelta log;
  EXPECT_EQ(work.PostFromLink(7, ran.Item("offer"), "second", Waiting::kLatestOnly), PlayerPost::kReplaced);
  work.Post(ran.Item("kick"), "");
  EXPECT_EQ(work.QueuedCount(), 6u);
  blocker.Release();
  ASSERT_TRUE(ran.WaitCount(6));
  EXPECT_EQ(ran.Names(), (std::vector<std::string>{"stop order", "kick", "player 7 a", "data channel", "offer", "offer"}));
  EXPECT_EQ(log.Of("[WorkThread] the waiting offer of websocket session 7 is replaced by a newer one"), 1u);
}

// A link holds kLinkWorkBound waiting items and all links kWorkBound; the
// excess is refused with one paced line carrying the figures, while the
// agent's own items are always taken. Once the items have run, the links
// are taken again.
TEST(WorkThread, PlayersWorkIsBoundedByLinkAndInAll) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  zg::WorkThread work(zg::SystemClock::instance(), nullptr);
  work.Start();
  Blocker blocker(work);
  blocker.WaitEntered();
  std::atomic<std::size_t> ran{0};
  const auto item = [&] { return zg::PendingWork{[&] { ran += 1; }, "ClientContext::PrivateMsg"}; };
  const zeb_test::RuntimeLogDelta log;
  constexpr std::size_t kLink = zg::WorkThread::kLinkWorkBound;
  constexpr std::size_t kAll = zg::WorkThread::kWorkBound;
  struct Case {
    zg::PlayerLink link;
    std::size_t posts;
    std::size_t taken;
  } cases[] = {
      {1, kLink + 5, kLink},             // one link's bound
      {std::nullopt, kLink + 1, kLink},  // the data channel is a link of its own
      {2, kLink, kLink},
      {3, kLink - 1, kLink - 1},
      {4, kLink, kAll - 4 * kLink + 1},  // the bound of all links, below the link's own
      {5, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zg::DescribeLink(c.link));
    std::size_t taken = 0;
    for (std::size_t i = 0; i < c.posts; ++i) {
      taken += work.PostFromLink(c.link, item(), "") == zg::PlayerPost::kQueued ? 1 : 0;
    }
    EXPECT_EQ(taken, c.taken);
  }
  work.Post(item(), "the agent's own");
  EXPECT_EQ(work.QueuedCount(), kAll + 1);
  EXPECT_EQ(log.Of("[WorkThread] work queue full, ClientContext::PrivateMsg of websocket session 1 refused: 32 items "
                   "of that link and 32 in all waiting; bounds 32 a link, 128 in all"),
            1u);
  // Some forty refusals: the first line at once, at most one a second after.
  EXPECT_LE(log.Of("work queue full"), 2u) << "the refusals are paced";
  blocker.Release();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return ran == kAll + 1; }));
  EXPECT_EQ(work.PostFromLink(1, item(), ""), zg::PlayerPost::kQueued);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return ran == kAll + 2; }));
}

// Once the stop order has set the stopping flag, the agent's items of the
// drain still run, those it posted included, but no player's item starts.
TEST(WorkThread, NoPlayersItemStartsOnceTheSessionIsStopping) {
  std::atomic<bool> stopping{false};
  zg::WorkThread work(zg::SystemClock::instance(), nullptr, [&] { return stopping.load(); });
  work.Start();
  Blocker blocker(work);
  blocker.WaitEntered();
  Ran ran;
  for (int i = 0; i < 3; ++i) work.PostFromLink(5, ran.Item("player"), "");
  work.Post({[&] {
               stopping = true;
               work.Post(ran.Item("posted by the stop"), "");
             },
             "stop order"},
            "");
  zeb_test::RuntimeLogDelta log;
  blocker.Release();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return log.Of("[ClientBusinessHandler::WorkThread] quiting.") == 1; }));
  EXPECT_EQ(ran.Names(), std::vector<std::string>{"posted by the stop"});
  EXPECT_EQ(work.QueuedCount(), 3u);
}

}  // namespace
