// The display layer: XRandR against a private Xvfb server, the in-memory
// table, and the run-time choice between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/media/display_table.h"
#include "platform/media/xrandr_display.h"
#include "support/xvfb_server.h"

namespace {

namespace zp = Zephorama::platform;

// Whether `size` is in the list, wherever it stands; the tests do not depend on the order of the
// offered sizes.
bool Offers(const std::vector<zp::DisplaySize>& sizes, zp::DisplaySize size) {
  return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

// Gives each test its own server with two extra modes, 1280x720 and 1600x900, next to the
// 1920x1080 it starts with. The modes are added over a separate connection before the display
// under test opens, so they are there from its first query.
class XRandrDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(server.Start().empty());
    modes_connection = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(modes_connection, nullptr);
    ASSERT_TRUE(zeb_test::AddOutputModes(modes_connection, {{1280, 720}, {1600, 900}}));
    display = zp::XRandrDisplay::Open(server.Display());
    ASSERT_NE(display, nullptr);
  }
  // Runs after a skipped or failed SetUp too, so the connection may still be null. XCloseDisplay
  // must not be given null; resetting an empty pointer does no harm.
  void TearDown() override {
    display.reset();
    if (modes_connection) XCloseDisplay(modes_connection);
  }

  // Declared first and so destroyed last, after the display object that talks to it.
  zeb_test::XvfbServer server;
  ::Display* modes_connection = nullptr;
  std::unique_ptr<zp::XRandrDisplay> display;
};

TEST_F(XRandrDisplayTest, TheScreenIsOneAttachedPrimaryDevice) {
  const std::vector<zp::DisplayDevice> devices = display->Devices();
  // Fatal on failure, because the lines below index the first device.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].state_flags, zp::kDisplayAttachedToDesktop | zp::kDisplayPrimary);
  EXPECT_FALSE(devices[0].description.empty());
  EXPECT_EQ(display->CurrentSize(devices[0].name), (zp::DisplaySize{1920, 1080}));
  const std::vector<zp::DisplaySize> offered = display->OfferedSizes(devices[0].name);
  EXPECT_TRUE(Offers(offered, {1920, 1080}));
  EXPECT_TRUE(Offers(offered, {1280, 720}));
  EXPECT_TRUE(Offers(offered, {1600, 900}));
}

TEST_F(XRandrDisplayTest, ChangesTheScreenSizeAndBack) {
  const std::string name = display->Devices().at(0).name;
  ASSERT_EQ(display->ChangeSize(name, {1280, 720}), zp::DisplayChangeResult::kChanged);
  EXPECT_EQ(display->CurrentSize(name), (zp::DisplaySize{1280, 720}));
  ::Display* observer = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(observer, nullptr);
  // Xlib fills in these sizes when a connection opens. A connection made after the change thus
  // shows the size the server itself reports, independently of what the display object believes.
  EXPECT_EQ(DisplayWidth(observer, DefaultScreen(observer)), 1280);
  EXPECT_EQ(DisplayHeight(observer, DefaultScreen(observer)), 720);
  XCloseDisplay(observer);

  ASSERT_EQ(display->ChangeSize(name, {1920, 1080}), zp::DisplayChangeResult::kChanged);
  EXPECT_EQ(display->CurrentSize(name), (zp::DisplaySize{1920, 1080}));
}

TEST_F(XRandrDisplayTest, UnknownSizesAndDevicesChangeNothing) {
  const std::string name = display->Devices().at(0).name;
  // The device is known but 800x600 is not among its modes; the next call has an offered size but
  // an unknown device. The two refusals have separate results, and the size read at the end shows
  // that neither call changed the screen.
  EXPECT_EQ(display->ChangeSize(name, {800, 600}), zp::DisplayChangeResult::kNoSuchMode);
  EXPECT_EQ(display->ChangeSize("no-such-output", {1280, 720}), zp::DisplayChangeResult::kNoSuchDevice);
  EXPECT_FALSE(display->CurrentSize("no-such-output"));
  EXPECT_EQ(display->CurrentSize(name), (zp::DisplaySize{1920, 1080}));
}

TEST(DisplayModesChoice, XRandrWhenTheDisplayOpensElseNothingWithTheReason) {
  const char* saved = std::getenv("DISPLAY");
  // Copied before the first change, because setenv and unsetenv may invalidate the text getenv
  // returned. Afterwards `saved` serves only to tell whether the variable was set at all.
  const std::string saved_value = saved ? saved : "";

  unsetenv("DISPLAY");
  zp::DisplayModesOpening unset = zp::OpenDisplayModes();
  EXPECT_FALSE(unset.modes);
  // No DISPLAY is an ordinary case without a failure text; a DISPLAY that does not open, as below,
  // gives a reason that names it.
  EXPECT_EQ(unset.failure, "");
  setenv("DISPLAY", ":4093", 1);  // nothing listens there
  zp::DisplayModesOpening closed = zp::OpenDisplayModes();
  EXPECT_FALSE(closed.modes);
  EXPECT_NE(closed.failure.find(":4093 does not open"), std::string::npos) << closed.failure;

  zeb_test::XvfbServer server;
  // A condition instead of a skip, so the two cases above count without Xvfb and the test still
  // reaches the line that puts DISPLAY back.
  if (!zeb_test::XvfbServer::ProgramPath().empty()) {
    ASSERT_FALSE(server.Start().empty());
    setenv("DISPLAY", server.Display().c_str(), 1);
    zp::DisplayModesOpening opened = zp::OpenDisplayModes();
    ASSERT_TRUE(opened.modes);
    EXPECT_EQ(opened.modes->BackendName(), "xrandr");
  }
  if (saved) setenv("DISPLAY", saved_value.c_str(), 1); else unsetenv("DISPLAY");
}

TEST(DisplayTable, ChangesOnlyToOfferedSizesOfKnownDevices) {
  auto table = zp::DisplayTable::WithDefaultDevice();
  const zp::DisplayDevice device = table->Devices().at(0);
  EXPECT_EQ(device.state_flags, zp::kDisplayAttachedToDesktop | zp::kDisplayPrimary);
  EXPECT_EQ(table->ChangeSize(device.name, {1280, 720}), zp::DisplayChangeResult::kChanged);
  EXPECT_EQ(table->CurrentSize(device.name), (zp::DisplaySize{1280, 720}));
  EXPECT_EQ(table->ChangeSize(device.name, {1000, 700}), zp::DisplayChangeResult::kNoSuchMode);
  EXPECT_EQ(table->ChangeSize("other", {1280, 720}), zp::DisplayChangeResult::kNoSuchDevice);
  // Makes changes fail for this device even with an offered size, so 1920x1080 now gives kFailed,
  // not kNoSuchMode.
  table->FailChanges(device.name);
  EXPECT_EQ(table->ChangeSize(device.name, {1920, 1080}), zp::DisplayChangeResult::kFailed);
  // Of the four ChangeSize calls only the first succeeded; refused and failed ones are not
  // counted.
  EXPECT_EQ(table->ChangeCount(), 1);
}

}  // namespace
