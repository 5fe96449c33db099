// Virtual pads on the recording pad bus: plugging, reports, retries and the
// rumble notices, also through the proxy to the players.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "GameProxy/ViGEmGamepad.h"
#include "platform/input/input_device_list.h"
#include "tests/doubles/recording_pad_bus.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

// The pads own the bus, and bus_ is a plain pointer taken before the move, valid as long as pads_
// holds its object. The optional allows the pads to be built in the constructor body, after that
// pointer has been taken.
class GamepadTest : public ::testing::Test {
 protected:
  GamepadTest() {
    auto bus = std::make_unique<zp::RecordingPadBus>();
    bus_ = bus.get();
    pads_.emplace(std::move(bus));
  }

  zp::RecordingPadBus* bus_;
  std::optional<zg::ViGEmGamepad> pads_;
};

TEST_F(GamepadTest, PlugCountIsCappedAtFourAndAttachedPadsAreSkipped) {
  ASSERT_TRUE(pads_->Connect());
  // Pads are numbered from 0, so the third one fails: pads 0 and 1 are already attached when Plug
  // gives up and returns false.
  bus_->FailPlug(2);
  EXPECT_FALSE(pads_->Plug(6));
  EXPECT_TRUE(bus_->IsAttached(0));
  EXPECT_TRUE(bus_->IsAttached(1)) << "pads plugged before the failure stay";
  EXPECT_FALSE(bus_->IsAttached(2));
  // No pad has the number -1, so nothing fails any more. The second Plug passes over pads 0 and 1
  // and attaches 2 and 3; the 6 asked for is cut to 4.
  bus_->FailPlug(-1);
  EXPECT_TRUE(pads_->Plug(6));
  for (int pad = 0; pad < 4; ++pad) EXPECT_TRUE(bus_->IsAttached(pad)) << pad;
}

TEST_F(GamepadTest, ConnectFailureLeavesThePadsDisconnected) {
  bus_->FailConnect(true);
  EXPECT_FALSE(pads_->Connect());
  EXPECT_FALSE(pads_->IsConnected());
  // Before a connection even pad 0 is refused, unlike an unplugged pad on a connected bus, which
  // counts as success.
  EXPECT_FALSE(pads_->SetX360GamepadState(0, zg::XInputGamepadState{}));
}

TEST_F(GamepadTest, ReportsReachPluggedPadsWithOneRetry) {
  ASSERT_TRUE(pads_->Connect());
  ASSERT_TRUE(pads_->Plug(1));
  zg::XInputGamepadState state;
  state.buttons = 0x1001;
  state.thumb_ly = -32768;
  EXPECT_TRUE(pads_->SetX360GamepadState(0, state));
  EXPECT_TRUE(pads_->SetX360GamepadState(1, state)) << "a pad not plugged takes nothing and is no failure";
  // The valid pad numbers are 0 to 3, so 4 is an error and not just an unplugged pad.
  EXPECT_FALSE(pads_->SetX360GamepadState(4, state));
  bus_->FailUpdates(1);
  EXPECT_TRUE(pads_->SetX360GamepadState(0, state));
  // One failed update is made good by the retry, but two use up both attempts and the report is
  // lost.
  bus_->FailUpdates(2);
  EXPECT_FALSE(pads_->SetX360GamepadState(0, state));
  const auto updates = bus_->Updates();
  // The first report and the retried one are recorded; the failed attempts and the report for the
  // unplugged pad leave nothing.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].first, 0);
  EXPECT_EQ(updates[0].second.buttons, 0x1001);
  EXPECT_EQ(updates[0].second.thumb_ly, -32768);
}

TEST_F(GamepadTest, RumbleLevelsArriveAsSixteenBitsAndStopAfterRelease) {
  ASSERT_TRUE(pads_->Connect());
  ASSERT_TRUE(pads_->Plug(2));
  std::vector<std::vector<int>> notices;
  pads_->SetNotification([&](int user, int large, int small, int led) { notices.push_back({user, large, small, led}); });
  EXPECT_TRUE(bus_->RaiseRumble(1, 255, 128));
  EXPECT_FALSE(bus_->RaiseRumble(3, 10, 10)) << "pad 3 is not plugged";
  pads_->Release();
  EXPECT_FALSE(bus_->Connected());
  EXPECT_FALSE(bus_->RaiseRumble(1, 1, 1));
  // Each 8-bit level is multiplied by 257 to fill 16 bits: 255 gives 65535 and 128 gives 32896.
  // The refused rumbles for pad 3 and after Release add no notice.
  EXPECT_EQ(notices, (std::vector<std::vector<int>>{{1, 65535, 32896, 2}}));
}

// Release clears the notification under the lock the notices take, so no
// notice runs once Release has returned.
TEST_F(GamepadTest, NoticeNeverRunsAfterReleaseReturned) {
  ASSERT_TRUE(pads_->Connect());
  ASSERT_TRUE(pads_->Plug(1));
  std::atomic<bool> released{false};
  std::atomic<int> late{0};
  std::atomic<int> calls{0};
  pads_->SetNotification([&](int, int, int, int) {
    ++calls;
    if (released) ++late;
  });
  std::atomic<bool> stop{false};
  std::thread rumble([&] {
    for (int i = 0; i < 100000 && !stop; ++i) bus_->RaiseRumble(0, 1, 1);
  });
  // Waiting for ten notices makes sure the other thread is busy raising rumble when the
  // notification is taken away.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return calls >= 10; }));
  pads_->SetNotification(nullptr);
  // The flag is set only after SetNotification has returned, so a notice counted as late must have
  // run after the removal.
  released = true;
  stop = true;
  rumble.join();
  EXPECT_EQ(late.load(), 0);
}

TEST(InputDeviceListTest, CountsDevicesWithTheVendorAndProduct) {
  const std::string listing =
      "I: Bus=0003 Vendor=045e Product=028e Version=0110\nN: Name=\"pad\"\n\n"
      "I: Bus=0011 Vendor=0001 Product=0001 Version=ab41\nN: Name=\"keyboard\"\n\n"
      "I: Bus=0003 Vendor=045E Product=028E Version=0114\n";
  // The identifiers are compared as hexadecimal numbers, so 045e and 045E both match, while the
  // keyboard's record does not.
  EXPECT_EQ(zp::CountInputDevicesIn(listing, zp::kX360VendorId, zp::kX360ProductId), 2);
  EXPECT_EQ(zp::CountInputDevicesIn("", zp::kX360VendorId, zp::kX360ProductId), 0);
}

}  // namespace
