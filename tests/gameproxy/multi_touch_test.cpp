// Multi-touch on the recording touch sink: contact ids, flags around each
// injection, the keep-alive and the failures of the sink.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "GameProxy/MultiTouch.h"
#include "tests/doubles/recording_touch_sink.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using Frames = std::vector<std::vector<zp::TouchRecord>>;

// The keep-alive paces at its real 18 ms only in the tests about it, so
// that it cannot slip frames between the steps of the others.
class MultiTouchTest : public ::testing::Test {
 protected:
  explicit MultiTouchTest(std::chrono::milliseconds keep_alive_pace = std::chrono::seconds(30))
      : touch_(
            [this](std::int32_t, std::int32_t, std::int32_t) {
              auto sink = std::make_unique<zp::RecordingTouchSink>();
              sink_ = sink.get();
              return sink;
            },
            keep_alive_pace) {
    touch_.InitMultiTouch(zg::MultiTouch::kContacts, 1920, 1080);
  }

  // Points, moves or lifts one pointer and injects, as the proxy does.
  void Point(int id, int x, int y) {
    const int slot = touch_.MapPointer(id, true);
    touch_.TouchDown(slot, x, y);
    touch_.InjectNow();
  }
  void Move(int id, int x, int y) {
    touch_.TouchMove(touch_.MapPointer(id, false), x, y);
    touch_.InjectNow();
  }
  void Cancel(int id) {
    touch_.TouchUp(touch_.MapPointer(id, false));
    touch_.InjectNow();
  }

  Frames StepFrames() const { return sink_->Frames(); }

  zp::RecordingTouchSink* sink_ = nullptr;
  zg::MultiTouch touch_;
};

TEST_F(MultiTouchTest, SmallIdsUseTheirOwnContactAndLargeIdsTakeAFreeOne) {
  EXPECT_EQ(touch_.MapPointer(7, true), 7);
  EXPECT_EQ(touch_.MapPointer(7, true), 7);
  EXPECT_EQ(touch_.MapPointer(1234, true), 0);
  EXPECT_EQ(touch_.MapPointer(1234, false), 0);
  // Contact 0 is held by 1234: id 0 gets a contact of its own.
  EXPECT_EQ(touch_.MapPointer(0, true), 1);
  EXPECT_EQ(touch_.MapPointer(99, false), -1) << "moves do not take contacts";
  touch_.TouchUp(0);
  EXPECT_EQ(touch_.MapPointer(1234, false), -1);
  EXPECT_EQ(touch_.MapPointer(5678, true), 0);
}

TEST_F(MultiTouchTest, ContactsRunOutAfterTen) {
  for (int id = 100; id < 110; ++id) EXPECT_GE(touch_.MapPointer(id, true), 0);
  EXPECT_EQ(touch_.MapPointer(110, true), -1);
  touch_.TouchDown(-1, 10, 10);  // a pointer without contact changes nothing
  touch_.InjectNow();
  EXPECT_TRUE(sink_->Frames().empty());
}

TEST_F(MultiTouchTest, FirstPointIsDownAtTheEdgeMarginThenUpdates) {
  Point(3, 0, 0);
  Move(3, 5000, 500);
  const Frames frames = StepFrames();
  ASSERT_EQ(frames.size(), 2u);
  const zp::TouchRecord& down = frames[0].at(0);
  EXPECT_EQ(down.contact_id, 3);
  EXPECT_EQ(down.flags, zp::kTouchFlagsDown);
  EXPECT_EQ((std::vector<int>{down.x, down.y, down.left, down.top, down.right, down.bottom}),
            (std::vector<int>{3, 3, 1, 1, 5, 5}));
  const zp::TouchRecord& moved = frames[1].at(0);
  EXPECT_EQ(moved.flags, zp::kTouchFlagsUpdate);
  EXPECT_EQ(moved.x, 1917);
  EXPECT_EQ(moved.y, 500);
}

TEST_F(MultiTouchTest, TwoFingersAndACancel) {
  Point(1, 100, 100);
  Point(2, 200, 200);
  Cancel(1);
  Move(2, 210, 210);
  const Frames frames = StepFrames();
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_EQ(frames[0].size(), 1u);
  ASSERT_EQ(frames[1].size(), 2u);
  EXPECT_EQ(frames[1][0].flags, zp::kTouchFlagsUpdate);
  EXPECT_EQ(frames[1][1].flags, zp::kTouchFlagsDown);
  ASSERT_EQ(frames[2].size(), 2u);
  EXPECT_EQ(frames[2][0].flags, zp::kTouchFlagsUp);
  EXPECT_EQ(frames[2][0].x, 100) << "the lift is where the finger was";
  ASSERT_EQ(frames[3].size(), 1u) << "a lifted contact is left out afterwards";
  EXPECT_EQ(frames[3][0].contact_id, 2);
}

TEST_F(MultiTouchTest, TimedOutInjectionIsRepeatedAsDownsAndFailedOneKeepsTheFlags) {
  sink_->QueueResult(zp::TouchInjectResult::kTimedOut);
  Point(4, 50, 60);
  Frames frames = StepFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0].flags, zp::kTouchFlagsDown);
  sink_->QueueResult(zp::TouchInjectResult::kFailed);
  Move(4, 70, 80);
  Move(4, 90, 90);
  frames = StepFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.back()[0].flags, zp::kTouchFlagsUpdate);
  EXPECT_EQ(frames.back()[0].x, 90);
}

class KeepAliveTest : public MultiTouchTest {
 protected:
  KeepAliveTest() : MultiTouchTest(zg::MultiTouch::kKeepAlivePace) {}
};

TEST_F(KeepAliveTest, HeldContactIsRepeated) {
  Point(0, 300, 300);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return sink_->Frames().size() >= 4; }));
  for (const auto& frame : sink_->Frames()) {
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0].x, 300);
  }
}

TEST_F(KeepAliveTest, FailureLiftsEveryContactUntilTheFingerMovesAgain) {
  Point(0, 300, 300);
  const std::size_t before = sink_->Frames().size();
  sink_->QueueResult(zp::TouchInjectResult::kFailed);
  ASSERT_TRUE(zeb_test::WaitUntil(
      [&] {
        const Frames frames = sink_->Frames();
        return frames.size() > before && frames.back()[0].flags == zp::kTouchFlagsUp;
      }));
  // The finger is still on the player's screen: its next move puts it down.
  Move(0, 310, 310);
  const Frames frames = sink_->Frames();
  EXPECT_EQ(frames.back()[0].flags, zp::kTouchFlagsDown);
  EXPECT_EQ(frames.back()[0].x, 310);
}

// The keep-alive runs while pointers change from another thread; the
// contacts are changed under the lock and the thread is joined before they go.
TEST(MultiTouchLifetimeTest, UpdatesRaceTheKeepAliveAndDestructionJoinsIt) {
  for (int round = 0; round < 20; ++round) {
    zg::MultiTouch touch([](std::int32_t, std::int32_t, std::int32_t) {
      return std::make_unique<zp::RecordingTouchSink>();
    });
    touch.InitMultiTouch(zg::MultiTouch::kContacts, 800, 600);
    for (int i = 0; i < 50; ++i) {
      const int slot = touch.MapPointer(i % 3, true);
      touch.TouchDown(slot, i, i);
      if (i % 5 == 0) touch.TouchUp(slot);
    }
  }
}

}  // namespace
