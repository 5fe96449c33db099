// The window grabber over synthetic duplications: the target rules, what the
// first picture creates and hands over, the closed item and its restart, a
// window replaced after its capture closed, and a screen whose size changes.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "GSINNER.pb.h"
#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/WindowsGraphicsCapture.h"
#include "platform/media/shared_texture_table.h"
#include "tests/doubles/synthetic_desktop.h"
#include "support/grab_recording_manager.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace np = NUX::PROTOCOLS;
using namespace std::chrono_literals;
using zeb_test::WaitUntil;

// With no present rate and no initial image, a picture appears only when the test calls Present,
// which makes the picture counts below exact.
std::shared_ptr<zp::SyntheticDesktop> ManualDesktop(std::uint32_t width, std::uint32_t height) {
  zp::SyntheticDesktop::Settings settings;
  settings.width = width;
  settings.height = height;
  settings.present_rate = 0;
  settings.initial_image = false;
  return zp::SyntheticDesktop::Create(settings);
}

// Sets up a grabber whose openings of windows and of the screen go to synthetic desktops and are
// logged in opened. Windows 7 and 8 exist with different sizes, so a picture's size tells which
// one was captured. The pictures end up in the recording manager, which the tests poll because
// capturing runs beside the test thread.
class WindowGrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    windows[7] = ManualDesktop(320, 240);
    windows[8] = ManualDesktop(200, 100);
    screen = ManualDesktop(640, 360);
    zg::WindowsGraphicsCapture::Options options;
    options.open_window = [this](zp::WindowId window) -> std::unique_ptr<zp::DesktopDuplication> {
      // The grabber also reopens a target by itself while a test is running, so the list is
      // guarded by the lock.
      std::lock_guard<std::mutex> guard(lock);
      // The id is noted before the lookup, so an attempt on an unknown window is counted as well.
      // Such a window yields null, which makes Start fail.
      opened.push_back(static_cast<int>(window));
      const auto found = windows.find(window);
      return found == windows.end() ? nullptr : found->second->Duplicate();
    };
    options.open_screen = [this]() -> std::unique_ptr<zp::DesktopDuplication> {
      std::lock_guard<std::mutex> guard(lock);
      opened.push_back(-1);
      return screen->Duplicate();
    };
    options.acquire_timeout = 10ms;
    options.capture_thread_nice.reset();
    grabber = std::make_unique<zg::WindowsGraphicsCapture>(options);
    grabber->SetGlobalStatus(&status);
    ASSERT_TRUE(grabber->InitGrabObject());
    grabber->SetEncodeManager(&manager);
  }

  // The open callbacks use this fixture's lock and desktops, so capturing is stopped while those
  // members still exist.
  void TearDown() override { grabber->Stop(); }

  // Returns a copy made under the lock, so a test can compare it while the grabber may still be
  // adding openings.
  std::vector<int> Opened() {
    std::lock_guard<std::mutex> guard(lock);
    return opened;
  }

  std::mutex lock;
  std::vector<int> opened;  // window ids, -1 for the screen
  std::map<zp::WindowId, std::shared_ptr<zp::SyntheticDesktop>> windows;
  std::shared_ptr<zp::SyntheticDesktop> screen;
  zg::CFBCGlobalStatus status;
  zeb_test::GrabRecordingManager manager;
  std::unique_ptr<zg::WindowsGraphicsCapture> grabber;
};

TEST_F(WindowGrabberTest, WithoutTargetStartFailsBeforeOpeningAnything) {
  const zeb_test::RuntimeLogDelta log;
  EXPECT_FALSE(grabber->Start());
  EXPECT_EQ(log.Of("[Windows.Graphics.Capture] Capture target not set. SetCaptureItem() must be called before "
                   "InitGrabObject() to determine capture target"),
            1u);
  EXPECT_TRUE(Opened().empty());
  // A window that cannot be opened fails with the item line.
  grabber->SetCaptureItem(99);
  // 99 is not in the window map, so the opening yields null. This failure has its own log line,
  // apart from the one for a missing target.
  EXPECT_FALSE(grabber->Start());
  EXPECT_EQ(log.Of("[Windows.Graphics.Capture] CreateGraphicsCaptureItem() failed."), 1u);
}

TEST_F(WindowGrabberTest, TheLastTargetSetWins) {
  grabber->SetCaptureItem(7);
  grabber->SetCaptureScreen();
  ASSERT_TRUE(grabber->Start());
  // The same two setters in the opposite order. The expected list has one entry per Start, which
  // shows that setting a target opens nothing and that a second Start can follow without a Stop.
  grabber->SetCaptureScreen();
  grabber->SetCaptureItem(8);
  ASSERT_TRUE(grabber->Start());
  EXPECT_EQ(Opened(), (std::vector<int>{-1, 8}));
}

TEST_F(WindowGrabberTest, TheFirstPictureCreatesBothSharedTexturesAndHandsThemOver) {
  const zeb_test::RuntimeLogDelta log;
  grabber->SetCaptureItem(7);
  ASSERT_TRUE(grabber->Start());
  // Start opens the target, but the size stays 0 until a picture has arrived.
  EXPECT_EQ(grabber->GetGrabSize().width, 0);
  windows[7]->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  const zg::GrabInfo grab = manager.Last();
  EXPECT_EQ(grab.texture_index, 0);
  EXPECT_EQ(grab.width, 320u);
  EXPECT_EQ(grab.height, 240u);
  EXPECT_EQ(grab.time_stamp_ms, 0u);
  EXPECT_EQ(status.GetRunState(), 1);
  EXPECT_EQ(manager.supported_asks.load(), 2);
  EXPECT_EQ(grabber->GetGrabSize().width, 320);
  EXPECT_EQ(grabber->GetGrabSize().height, 240);
  // Both textures are created on the first picture, although that picture is handed over in
  // texture 0; hence two log lines with a previous size of 0 x 0.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(log.Of("[Windows.Graphics.Capture] Recreate grabResult " + std::to_string(i) +
                     ". Previous size is 0 x 0, new size is 320 x 240"),
              1u);
  }
  const std::shared_ptr<zp::CpuTexture> texture = zp::SharedTextureTable::Instance().Open(grab.shared_handles[0]);
  ASSERT_TRUE(texture);
  // The synthetic desktop draws a stamp into its pictures. Finding it in the opened texture proves
  // that the pixels were copied, not merely that a texture of the right size was made.
  std::optional<std::uint32_t> stamp;
  texture->Read([&](const std::uint8_t* pixels, std::size_t row_bytes) {
    stamp = zp::SyntheticDesktop::ReadFrameStamp(zp::DesktopImage{pixels, row_bytes, 320, 240});
  });
  EXPECT_TRUE(stamp.has_value());
  ASSERT_TRUE(zp::SharedTextureTable::Instance().Open(grab.shared_handles[1]));

  // The next picture of the same size keeps the textures.
  windows[7]->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 2; }));
  // Equal handles mean that whoever opened the textures for the first picture can go on using
  // them.
  EXPECT_EQ(manager.Last().shared_handles, grab.shared_handles);
  // Re-aiming forgets the grabbed size.
  grabber->SetCaptureItem(8);
  // No Start follows the new target here, so the size is cleared by setting the target and not by
  // opening it.
  EXPECT_EQ(grabber->GetGrabSize().width, 0);
  EXPECT_EQ(grabber->GetGrabSize().height, 0);
}

TEST_F(WindowGrabberTest, AClosedItemIsReopenedByTheNextRestartOnly) {
  const zeb_test::RuntimeLogDelta log;
  grabber->SetCaptureItem(7);
  ASSERT_TRUE(grabber->Start());
  // Restart is harmless on a running capture: the number of openings stays at 1.
  grabber->Restart();  // nothing closed: nothing happens
  EXPECT_EQ(Opened().size(), 1u);
  windows[7]->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));

  windows[7]->LoseAccess();
  // The loss is noticed by the capturing side some time after LoseAccess returns. Restart has to
  // wait for that, because before it there is no closing to handle.
  ASSERT_TRUE(WaitUntil([&] { return !grabber->Capturing(); }));
  EXPECT_EQ(log.Of("[Windows.Graphics.Capture] GraphicsCaptureItem.Closed event triggered, rebuild capture"), 1u);
  grabber->Restart();
  EXPECT_TRUE(grabber->Capturing());
  EXPECT_EQ(Opened(), (std::vector<int>{7, 7}));
  // The reopening above used up the closing, so this call leaves the count at 2 instead of opening
  // window 7 a third time.
  grabber->Restart();  // the closing was handled once
  EXPECT_EQ(Opened().size(), 2u);
  windows[7]->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 2; }));
  // Same item, same size: the textures stay.
  EXPECT_EQ(manager.Grabs()[1].shared_handles, manager.Grabs()[0].shared_handles);
}

// The window tracking clears the target when the window goes and sets the
// new window when it shows; the replaced window is then captured even though
// re-aiming forgot the closing.
TEST_F(WindowGrabberTest, AWindowReplacedAfterItsCaptureClosedIsCaptured) {
  grabber->SetCaptureItem(7);
  ASSERT_TRUE(grabber->Start());
  windows[7]->LoseAccess();
  ASSERT_TRUE(WaitUntil([&] { return !grabber->Capturing(); }));
  // Window 0 means no target. The Restart after it must not reach open_window, which would add a 0
  // to the list; the list checked below is just 7 and 8.
  grabber->SetCaptureItem(0);
  grabber->Restart();  // no target: nothing to open
  grabber->SetCaptureItem(8);
  // Here Restart has to open window 8 because a target is set and nothing is being captured. If it
  // relied on a remembered closing alone, the new window would stay uncaptured.
  grabber->Restart();
  EXPECT_EQ(Opened(), (std::vector<int>{7, 8}));
  windows[8]->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  // Window 8 is 200 x 100 and window 7 is 320 x 240, so the size confirms which one delivered the
  // picture.
  EXPECT_EQ(manager.Last().width, 200u);
  EXPECT_EQ(grabber->GetGrabSize().height, 100);
}

TEST_F(WindowGrabberTest, AScreenOfNewSizeIsReopenedInPlaceWithNewTextures) {
  const zeb_test::RuntimeLogDelta log;
  grabber->SetCaptureScreen();
  ASSERT_TRUE(grabber->Start());
  screen->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  screen->SetSize(320, 180);
  // The grabber reopens the screen without a Restart from the test. Waiting for the second opening
  // before presenting matters, because a picture shown earlier could miss the new duplication and
  // the count might never reach 2.
  ASSERT_TRUE(WaitUntil([&] { return Opened().size() == 2; }));
  screen->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 2; }));
  EXPECT_TRUE(grabber->Capturing());
  const zg::GrabInfo grab = manager.Last();
  EXPECT_EQ(grab.width, 320u);
  EXPECT_EQ(grab.height, 180u);
  // A new size brings new textures, so handles kept from the 640 x 360 picture no longer lead to
  // the current one and must be opened again.
  EXPECT_NE(grab.shared_handles[0], manager.Grabs()[0].shared_handles[0]);
  EXPECT_EQ(log.Of("Content size of Direct3D11CaptureFrame has changed, try to recreate "
                   "Direct3D11CaptureFramePool. Previous size is 640 x 360, new size is 320 x 180"),
            1u);
  EXPECT_EQ(log.Of("Recreate grabResult 0. Previous size is 640 x 360, new size is 320 x 180"), 1u);
  // A size change is not treated as a closed item, which is why capturing goes on and no Restart
  // is needed.
  EXPECT_EQ(log.Of("GraphicsCaptureItem.Closed"), 0u);
}

}  // namespace
