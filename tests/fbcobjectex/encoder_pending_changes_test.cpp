// Requests made while the encoder takes the previous ones are never lost.
#include <gtest/gtest.h>

#include <atomic>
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
  std::atomic<int> seen{0};
  std::atomic<int> asked{0};
  std::thread requester([&] {
    for (int i = 0; i < kRequests; ++i) {
      changes.Request(zg::EncoderPendingChanges::kIdrFrame);
      asked.store(i + 1);
      // Each request waits until taken, so none can merge with the next.
      for (int spin = 0; seen.load() <= i && spin < 10000000; ++spin) std::this_thread::yield();
    }
  });
  for (int spin = 0; seen.load() < kRequests && spin < 100000000; ++spin) {
    if (changes.TakeAll() & zg::EncoderPendingChanges::kIdrFrame) seen.fetch_add(1);
  }
  requester.join();
  EXPECT_EQ(seen.load(), kRequests);
  EXPECT_EQ(asked.load(), kRequests);
}

}  // namespace
