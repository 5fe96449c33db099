/*
 * Checks an event that is shared by name and holds at most one signal, which a successful wait
 * consumes. Handles opened under one name act on the same state, so a signal set or taken through
 * one shows in the other. The object outlives its handles, and the fixture therefore removes the
 * name after each test.
 */
#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zp = Zephorama::platform;

namespace {

class NamedEventTest : public ::testing::Test {
 protected:
  void TearDown() override { zp::NamedEvent::Remove(name_); }
  // The process id keeps test runs at the same time from sharing an event.
  const std::string name_ = "zebtest_event_" + std::to_string(::getpid());
};

}  // namespace

TEST(NamedEventName, NamespacePrefixIsDropped) {
  EXPECT_EQ(zp::NamedEvent::ObjectName("Global\\ev"), "/ev");
  EXPECT_EQ(zp::NamedEvent::ObjectName("Local\\ev"), "/ev");
  EXPECT_EQ(zp::NamedEvent::ObjectName("ev"), "/ev");
}

TEST_F(NamedEventTest, SetsCoalesceAndAWaitTakesTheSignal) {
  auto event = zp::NamedEvent::OpenOrCreate("Global\\" + name_, false);
  ASSERT_TRUE(event);
  struct stat status {};
  // The C library keeps a named semaphore as a file here. The event was opened with a prefix, yet
  // the file carries the bare name; mode 0600 limits it to its owner.
  ASSERT_EQ(::stat(("/dev/shm/sem." + name_).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  EXPECT_FALSE(event->IsSet());
  EXPECT_EQ(event->WaitFor(std::chrono::milliseconds(10)), zp::EventWaitResult::kTimedOut);
  EXPECT_TRUE(event->Set());
  EXPECT_TRUE(event->Set());  // already set: still one signal
  EXPECT_EQ(event->WaitFor(std::chrono::milliseconds(10)), zp::EventWaitResult::kSignalled);
  EXPECT_FALSE(event->IsSet());
  EXPECT_EQ(event->WaitFor(std::chrono::milliseconds(10)), zp::EventWaitResult::kTimedOut);
}

TEST_F(NamedEventTest, AnExistingEventIsOpenedAsItIs) {
  auto creator = zp::NamedEvent::OpenOrCreate(name_, true);
  ASSERT_TRUE(creator);
  auto opener = zp::NamedEvent::OpenOrCreate(name_, false);  // the initial state is the creator's
  ASSERT_TRUE(opener);
  EXPECT_TRUE(opener->IsSet());
  EXPECT_EQ(opener->WaitFor(std::chrono::milliseconds(10)), zp::EventWaitResult::kSignalled);
  // The wait through the opener used up the one signal, so the creator sees it gone.
  EXPECT_FALSE(creator->IsSet());

  // The new owner must still reach the same shared event, which the creator confirms.
  zp::NamedEvent moved = std::move(*opener);
  EXPECT_TRUE(moved.Set());
  EXPECT_TRUE(creator->IsSet());
}
