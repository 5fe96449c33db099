// The window grabber on a private Xvfb server against the test game's real
// window: the game's colour bars and frame numbers reach the shared grab
// texture, a resized window is followed at its new size, and a window the
// game replaces closes the capture until it is aimed at the new window.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "GSINNER.pb.h"
#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/WindowsGraphicsCapture.h"
#include "platform/child_process.h"
#include "platform/media/shared_texture_table.h"
#include "tests/doubles/synthetic_desktop.h"
#include "platform/media/x11_window_duplication.h"
#include "platform/media/x11_window_system.h"
#include "support/grab_recording_manager.h"
#include "support/wait_until.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace np = NUX::PROTOCOLS;
using namespace std::chrono_literals;
using zeb_test::WaitUntil;

// What the grab texture holds: the frame number and the bars' colours.
struct Picture {
  std::optional<std::uint32_t> stamp;
  std::uint32_t bars[4] = {};
};

Picture ReadPicture(const zg::GrabInfo& grab) {
  Picture picture;
  const std::shared_ptr<zp::CpuTexture> texture = zp::SharedTextureTable::Instance().Open(grab.shared_handles[0]);
  if (!texture) return picture;
  const zp::TextureDesc desc = texture->Desc();
  texture->Read([&](const std::uint8_t* pixels, std::size_t row_bytes) {
    picture.stamp = zp::SyntheticDesktop::ReadFrameStamp(zp::DesktopImage{pixels, row_bytes, desc.width, desc.height});
    for (std::uint32_t bar = 0; bar < 4; ++bar) {
      std::memcpy(&picture.bars[bar], pixels + (desc.height * 2 / 3) * row_bytes + ((2 * bar + 1) * desc.width / 8) * 4,
                  4);
      picture.bars[bar] &= 0xFFFFFF;
    }
  });
  return picture;
}

TEST(WindowGrabberX11, CapturesTheGameWindowFollowsItsSizeAndItsReplacement) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer xvfb;
  const std::string display = xvfb.Start("800x600x24");
  ASSERT_FALSE(display.empty());
  std::unique_ptr<zp::X11WindowSystem> windows = zp::X11WindowSystem::Open(display);
  ASSERT_TRUE(windows);

  zp::ChildSpawnRequest request;
  request.program = ZEB_TEST_GAME_PATH;
  request.arguments = {request.program, "--display=" + display, "--net-wm-pid", "--draw-fps=30", "--width=320",
                       "--height=240", "--run-ms=20000"};
  request.working_folder = "/";
  zp::ChildProcess game = zp::ChildProcess::Spawn(request);
  ASSERT_TRUE(game.Valid());
  std::optional<zp::WindowId> window;
  ASSERT_TRUE(WaitUntil([&] { return (window = windows->FindProcessWindow(game.Pid())).has_value(); }));

  zg::CFBCGlobalStatus status;
  zeb_test::GrabRecordingManager manager;
  zg::WindowsGraphicsCapture::Options options;
  options.open_window = [display](zp::WindowId w) { return zp::X11WindowDuplication::Open(display, w); };
  options.capture_thread_nice.reset();
  zg::WindowsGraphicsCapture grabber(options);
  grabber.SetCaptureItem(*window);
  grabber.SetGlobalStatus(&status);
  ASSERT_TRUE(grabber.InitGrabObject());
  grabber.SetEncodeManager(&manager);
  ASSERT_TRUE(grabber.Start());

  // Bars and frame numbers of the game's own drawing.
  Picture first;
  ASSERT_TRUE(WaitUntil([&] {
    first = ReadPicture(manager.Last());
    return first.stamp.has_value() && first.bars[3] == 0xFFFFFF;
  }));
  EXPECT_EQ(manager.Last().width, 320u);
  EXPECT_EQ(first.bars[0], 0xFF0000u);
  EXPECT_EQ(first.bars[1], 0x00FF00u);
  EXPECT_EQ(first.bars[2], 0x0000FFu);
  EXPECT_EQ(status.GetRunState(), 1);
  ASSERT_TRUE(WaitUntil([&] {
    const Picture later = ReadPicture(manager.Last());
    return later.stamp && *later.stamp > *first.stamp;
  }));

  // Resized: the pictures follow at the new size.
  ASSERT_EQ(windows->MoveResize(*window, zp::WindowPlacement{0, 0, 480, 360}), zp::WindowChange::kDone);
  ASSERT_TRUE(WaitUntil([&] { return grabber.GetGrabSize().width == 480 && grabber.GetGrabSize().height == 360; }));
  EXPECT_TRUE(WaitUntil([&] { return ReadPicture(manager.Last()).bars[2] == 0x0000FF; }));

  // Replaced: the capture closes; re-aimed, it captures the new window.
  ASSERT_EQ(kill(game.Pid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitUntil([&] { return !grabber.Capturing(); }));
  std::optional<zp::WindowId> second;
  ASSERT_TRUE(WaitUntil([&] {
    second = windows->FindProcessWindow(game.Pid());
    return second && *second != *window;
  }));
  grabber.SetCaptureItem(*second);
  const std::uint64_t before = grabber.Delivered();
  grabber.Restart();
  EXPECT_TRUE(grabber.Capturing());
  ASSERT_TRUE(WaitUntil([&] { return grabber.Delivered() > before + 2; }));
  EXPECT_EQ(grabber.GetGrabSize().width, 320);
  EXPECT_EQ(ReadPicture(manager.Last()).bars[0], 0xFF0000u);

  grabber.Stop();
  game.Kill();
  game.WaitExit(5s);
  windows.reset();
}

}  // namespace
