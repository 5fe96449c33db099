// Requests made while the encoder takes the previous ones are never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "GameProxy/FBCObjectEx/EncoderPendingChanges.h"

namespace {

namespace zg = Zephorama::GAMESERVER;

TEST(EncoderPendingChangesTest, TakeReturnsEveryRequestOnce) {
  zg::EncoderPendingChanges changes;
  changes.Request(zg::EncoderPendingChanges::kIdrFrame);
  changes.Request(zg::EncoderPendingChanges::kFrameRate);
  EXPECT_EQ(changes.TakeAll(), zg::EncoderPendingChanges::kIdrFrame | zg::EncoderPendingChanges::kFrameRate);
  EXPECT_EQ(changes.TakeAll(), 0u);
}

TEST(EncoderPendingChangesTest, ConcurrentIdrRequestsAreAllSeen) {
  zg::EncoderPendingChanges changes;
  constexpr int kRequests = 20000;
  // One time bound for both threads: a slow (instrumented, loaded) run
  // fails the count instead of leaving the requester spinning on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
  std::atomic<int> seen{0};
  std::atomic<int> asked{0};
  std::atomic<bool> taker_done{false};
  std::thread requester([&] {
    for (int i = 0; i < kRequests && !taker_done.load(); ++i) {
      changes.Request(zg::EncoderPendingChanges::kIdrFrame);
      asked.store(i + 1);
      // Each request waits until taken, so none can merge with the next.
      while (seen.load() <= i && !taker_done.load()) std::this_thread::yield();
    }
  });
  while (seen.load() < kRequests && !expired()) {
    if (changes.TakeAll() & zg::EncoderPendingChanges::kIdrFrame) {
      seen.fetch_add(1);
    } else {
      std::this_thread::yield();  // lets the requester in on a crowded machine
    }
  }
  taker_done.store(true);
  requester.join();
  EXPECT_EQ(seen.load(), kRequests);
  EXPECT_EQ(asked.load(), kRequests);
}

}  // namespace
