// Events: auto and manual reset, the wait for any of several with and
// without a time-out, wake-ups from another thread, and events by name.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/media/named_event_registry.h"
#include "platform/media/sync_event.h"

namespace {

namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

// Probes events mostly with zero-length waits, which report the state without blocking. On an
// auto-reset event a successful probe also takes the signal, so the checks depend on their order.
// In the threaded cases the waiters are joined before the final value is read, so every result has
// been stored by then.
TEST(SyncEventTest, AutoResetWakesOneWaitManualStaysSet) {
  zp::SyncEvent automatic(zp::EventReset::kAuto);
  zp::SyncEvent manual(zp::EventReset::kManual, true);
  automatic.Set();
  EXPECT_TRUE(automatic.Wait(0ms));
  EXPECT_FALSE(automatic.Wait(0ms)) << "the first wait cleared it";
  EXPECT_TRUE(manual.Wait(0ms));
  EXPECT_TRUE(manual.Wait(0ms));
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());
  EXPECT_FALSE(manual.Wait(5ms));
}

TEST(SyncEventTest, WaitAnyGivesTheFirstSetIndexOrNothingOnTimeOut) {
  zp::SyncEvent a(zp::EventReset::kAuto);
  zp::SyncEvent b(zp::EventReset::kAuto);
  zp::SyncEvent c(zp::EventReset::kManual);
  EXPECT_EQ(zp::SyncEvent::WaitAny({&a, &b, &c}, 10ms), std::nullopt);
  b.Set();
  c.Set();
  // Indices 1 and 2 are both set here, and the lower one is returned.
  EXPECT_EQ(zp::SyncEvent::WaitAny({&a, &b, &c}, 0ms), 1u);
  EXPECT_EQ(zp::SyncEvent::WaitAny({&a, &b, &c}, 0ms), 2u) << "b was cleared, c is manual";
  EXPECT_EQ(zp::SyncEvent::WaitAny({&a, &b, &c}, 0ms), 2u);
  EXPECT_EQ(zp::SyncEvent::WaitAny({}, 1ms), std::nullopt);
}

TEST(SyncEventTest, SetFromAnotherThreadEndsAWaitWithoutTimeOut) {
  zp::SyncEvent idle(zp::EventReset::kAuto);
  zp::SyncEvent wake(zp::EventReset::kAuto);
  std::atomic<int> woken{-1};
  // Dereferencing the result needs a value: without a time limit the wait can end only through a
  // set event. The starting value -1 cannot be mistaken for an index.
  std::thread waiter([&] { woken = static_cast<int>(*zp::SyncEvent::WaitAny({&idle, &wake}, std::nullopt)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), -1);
  wake.Set();
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(SyncEventTest, OneSetOfAnAutoEventWakesExactlyOneOfTwoWaiters) {
  zp::SyncEvent event(zp::EventReset::kAuto);
  std::atomic<int> woken{0};
  auto wait = [&] {
    // The limit lets the waiter that gets no signal give up; without it one of the joins below
    // would block for good.
    if (event.Wait(300ms)) ++woken;
  };
  std::thread first(wait);
  std::thread second(wait);
  std::this_thread::sleep_for(20ms);
  event.Set();
  first.join();
  second.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(NamedEventRegistryTest, OneNameIsOneEventWhileHeld) {
  auto& registry = zp::NamedEventRegistry::Instance();
  auto first = registry.Open("registry test event", zp::EventReset::kAuto);
  auto second = registry.Open("registry test event", zp::EventReset::kManual);
  EXPECT_EQ(first, second) << "an open event keeps its reset mode";
  EXPECT_NE(registry.Open("another registry test event", zp::EventReset::kAuto), first);
  first->Set();
  EXPECT_TRUE(second->Wait(0ms));
  EXPECT_FALSE(first->Wait(0ms)) << "auto-reset";

  // A signal is left pending on purpose: if the old event outlived its two holders, the reopened
  // name would show it as set.
  second->Set();
  first.reset();
  second.reset();
  auto fresh = registry.Open("registry test event", zp::EventReset::kAuto);
  EXPECT_FALSE(fresh->IsSet()) << "a name nobody holds starts afresh";
}

}  // namespace
