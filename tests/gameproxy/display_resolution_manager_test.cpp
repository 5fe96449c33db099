// The resolution manager over the in-memory display table and over XRandR
// on a private Xvfb server.
#include <gtest/gtest.h>

#include "GameProxy/CDisplayResolutionManager.h"
#include "platform/media/display_table.h"
#include "platform/media/xrandr_display.h"
#include "support/runtime_log_capture.h"
#include "support/xvfb_server.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

// A resolution manager saves, changes and restores display sizes, first over an in-memory table
// and last over a real X screen. The manager owns the display backend, while the tests keep a raw
// pointer to it to read the resulting size and the number of mode changes. What the manager
// decided is also read from the runtime log, so the expected texts must match its wording exactly.
// Saving has to come before the changes that a restore is to undo.
constexpr std::uint32_t kPrimary = zp::kDisplayAttachedToDesktop | zp::kDisplayPrimary;

// The description is what the manager logs and searches for the maker, while the name is the key
// for the table's sizes.
zp::DisplayDevice Device(const std::string& name, const std::string& description, std::uint32_t flags) {
  zp::DisplayDevice device;
  device.name = name;
  device.description = description;
  device.state_flags = flags;
  return device;
}

// Gives each test a manager over a scripted table. The log capture must be in place before the
// manager runs, since many checks count log lines.
class ResolutionTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(zeb_test::RuntimeLogPath().empty()); }

  // The manager over a table of the given devices, each at 1920 x 1080 with
  // 1280 x 720 offered (a repeated size included).
  zg::CDisplayResolutionManager Manager(const std::vector<zp::DisplayDevice>& devices) {
    auto owned = std::make_unique<zp::DisplayTable>();
    // Taken before the move, as the unique_ptr is empty afterwards. The pointer is good only while
    // the returned manager lives, and each further call re-aims it.
    table = owned.get();
    for (const auto& device : devices) {
      table->AddDevice(device, {{1920, 1080}, {1280, 720}, {1280, 720}, {1600, 900}}, zp::DisplaySize{1920, 1080});
    }
    return zg::CDisplayResolutionManager(std::move(owned));
  }

  // The text may be a fragment of a line; some checks leave out the end of a long message.
  static std::size_t Lines(const std::string& text) { return zeb_test::RuntimeLogLinesWith(text).size(); }

  zp::DisplayTable* table = nullptr;
};

// The table offers 1280 x 720 twice, but the list holds it once and otherwise keeps the table's
// order.
TEST_F(ResolutionTableTest, ModeListsAreDistinctWithTheCurrentSizeFirst) {
  auto manager = Manager({Device("d0", "Any GPU", kPrimary)});
  manager.RefreshDevices();
  const std::vector<zp::DisplaySize> want = {{1920, 1080}, {1280, 720}, {1600, 900}};
  EXPECT_EQ(manager.EnumResolutions(table->Devices()[0]), want);
}

// Two ways to leave the display alone: the size asked for is already set, or the device does not
// offer it. The unsupported size gives two log lines, and the change count proves that no mode was
// set.
TEST_F(ResolutionTableTest, CurrentAndUnsupportedSizesChangeNothing) {
  auto manager = Manager({Device("d0", "Any GPU", kPrimary)});
  manager.ModifyResolution(1920, 1080);
  EXPECT_EQ(Lines("display:[Any GPU] resolution = target resolution"), 1u);
  manager.ModifyResolution(1000, 700);
  EXPECT_EQ(Lines("display[Any GPU]do not support:1000*700"), 1u);
  EXPECT_EQ(Lines("main display:[Any GPU] set resolution error,(the system only has one resolution)"), 1u);
  EXPECT_EQ(table->ChangeCount(), 0);
}

// With a single device the maker is not checked, so a description without "NVIDIA" is still
// changed.
TEST_F(ResolutionTableTest, OneDeviceOfAnyMakerIsChanged) {
  auto manager = Manager({Device("d0", "Any GPU", kPrimary)});
  manager.ModifyResolution(1280, 720);
  EXPECT_EQ(table->CurrentSize("d0"), (zp::DisplaySize{1280, 720}));
  EXPECT_EQ(Lines("modify display resolution successful:[Any GPU],1280*720"), 1u);
}

TEST_F(ResolutionTableTest, OfSeveralDevicesOnlyAnNvidiaPrimaryIsChanged) {
  {
    // The second device's maker does not help: the primary decides, and its description lacks
    // "NVIDIA".
    auto manager = Manager({Device("d0", "Other GPU", kPrimary), Device("d1", "NVIDIA X", 1)});
    manager.ModifyResolution(1280, 720);
    EXPECT_EQ(table->ChangeCount(), 0);
    // The full-width comma is part of the logged text; an ASCII comma here would match no line.
    EXPECT_EQ(Lines("current disaplay is not Nvidia card，disable change resolution:Other GPU"), 1u);
  }
  {
    // A further state bit hides the primary device: nothing happens.
    auto manager = Manager({Device("d0", "NVIDIA A", kPrimary | 0x8), Device("d1", "NVIDIA B", 1)});
    manager.ModifyResolution(1280, 720);
    EXPECT_EQ(table->ChangeCount(), 0);
  }
  {
    // The primary comes second here, so it must be found by its flags and not by its place. The
    // other NVIDIA device keeps its size.
    auto manager = Manager({Device("d0", "NVIDIA B", 1), Device("d1", "NVIDIA A", kPrimary)});
    manager.ModifyResolution(1280, 720);
    EXPECT_EQ(table->CurrentSize("d1"), (zp::DisplaySize{1280, 720}));
    EXPECT_EQ(table->CurrentSize("d0"), (zp::DisplaySize{1920, 1080}));
    EXPECT_EQ(Lines("main display:[NVIDIA A]modify display resolution successful"), 1u);
  }
}

// Each device without a saved entry gets its own log line and no mode change.
TEST_F(ResolutionTableTest, RestoreWithoutSaveTouchesNoDevice) {
  auto manager = Manager({Device("d0", "GPU A", kPrimary), Device("d1", "GPU B", 1)});
  manager.RefreshDevices();
  manager.RestoreResolution();
  EXPECT_EQ(Lines("GPU A , not save resolution"), 1u);
  EXPECT_EQ(Lines("GPU B , not save resolution"), 1u);
  EXPECT_EQ(table->ChangeCount(), 0);
}

// Had the second save replaced the first, the restore would give 1280 x 720 instead of 1920 x
// 1080. A restore also empties the saved sizes, which lets the next save record 1280 x 720 as the
// new original.
TEST_F(ResolutionTableTest, TheHostsOriginalSizeComesBackAfterSeveralChanges) {
  auto manager = Manager({Device("d0", "Any GPU", kPrimary)});
  manager.SaveResolution();
  manager.ModifyResolution(1280, 720);
  manager.SaveResolution();  // a second save keeps the original
  manager.ModifyResolution(1600, 900);
  manager.RestoreResolution();
  EXPECT_EQ(table->CurrentSize("d0"), (zp::DisplaySize{1920, 1080}));
  EXPECT_FALSE(manager.HasSavedResolutions());
  EXPECT_EQ(Lines("restore:[Any GPU],resolution:1920*1080"), 1u);
  // After the restore a new save takes the size of that moment.
  manager.ModifyResolution(1280, 720);
  manager.SaveResolution();
  manager.ModifyResolution(1600, 900);
  manager.RestoreResolution();
  EXPECT_EQ(table->CurrentSize("d0"), (zp::DisplaySize{1280, 720}));
}

// The saved entry is dropped even when the change fails, so a later restore does not try it again.
TEST_F(ResolutionTableTest, AFailedRestoreIsLoggedAndForgotten) {
  auto manager = Manager({Device("d0", "Any GPU", kPrimary)});
  manager.SaveResolution();
  table->FailChanges("d0");
  manager.RestoreResolution();
  // Only the blank after the comma tells this failure line from the success line of the test
  // above.
  EXPECT_EQ(Lines("restore:[Any GPU], resolution:1920*1080"), 1u);
  EXPECT_FALSE(manager.HasSavedResolutions());
}

// A device whose current mode cannot be read is not changed, and the line
// says why.
TEST_F(ResolutionTableTest, AnUnreadableDeviceNamesItsCauseOnRestore) {
  // Built by hand because the fixture's helper gives each device a current size, and d1 must have
  // none.
  auto owned = std::make_unique<zp::DisplayTable>();
  owned->AddDevice(Device("d0", "Twin GPU", kPrimary), {{1920, 1080}}, zp::DisplaySize{1920, 1080});
  owned->AddDevice(Device("d1", "Twin GPU", zp::kDisplayAttachedToDesktop), {{1920, 1080}}, std::nullopt);
  zg::CDisplayResolutionManager manager(std::move(owned));
  manager.SaveResolution();
  manager.RestoreResolution();  // the twins share the saved entry
  // Both twins have the same description, so the cause gives the device name to tell which one
  // failed.
  EXPECT_EQ(Lines("get resolution:[Twin GPU] setting info error，code:device d1 reports no current mode"), 1u);
}

// The manager is built from a failed opening: it logs the reason at once, and a change request
// repeats it. Saving, restoring and refreshing remain callable and leave nothing saved and no
// devices listed.
TEST_F(ResolutionTableTest, ADisplayThatDidNotOpenIsAnErrorAndChangesNothing) {
  zp::DisplayModesOpening opening;
  opening.failure = "the X display :4093 does not open or offers no RandR 1.2";
  zg::CDisplayResolutionManager manager(std::move(opening));
  EXPECT_EQ(Lines("display resolution: the X display :4093 does not open"), 1u);
  manager.SaveResolution();
  manager.ModifyResolution(1280, 720);
  EXPECT_EQ(Lines("modify display resolution error: no display (the X display :4093 does not open"), 1u);
  manager.RestoreResolution();
  EXPECT_EQ(manager.RefreshDevices(), 0u);
  EXPECT_FALSE(manager.HasSavedResolutions());
}

TEST(ResolutionXvfbTest, SavesChangesAndRestoresTheXScreen) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer server;
  ASSERT_FALSE(server.Start().empty());
  ::Display* modes = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(modes, nullptr);
  // The sizes are added to the server before the manager's display is opened, so that it can offer
  // them.
  ASSERT_TRUE(zeb_test::AddOutputModes(modes, {{1280, 720}, {1024, 768}}));
  std::unique_ptr<zp::XRandrDisplay> display = zp::XRandrDisplay::Open(server.Display());
  ASSERT_NE(display, nullptr);
  // Ownership moves to the manager below, so x may be used only inside that block.
  zp::XRandrDisplay* x = display.get();
  const std::string output = x->Devices().at(0).name;
  {
    zg::CDisplayResolutionManager manager(std::move(display));
    manager.SaveResolution();
    manager.ModifyResolution(1280, 720);
    EXPECT_EQ(x->CurrentSize(output), (zp::DisplaySize{1280, 720}));
    // As with the table, this second save must not replace 1920 x 1080, the size the restore is
    // checked against.
    manager.SaveResolution();
    manager.ModifyResolution(1024, 768);
    EXPECT_EQ(x->CurrentSize(output), (zp::DisplaySize{1024, 768}));
    manager.RestoreResolution();
    EXPECT_EQ(x->CurrentSize(output), (zp::DisplaySize{1920, 1080}));
  }
  XCloseDisplay(modes);
}

}  // namespace
