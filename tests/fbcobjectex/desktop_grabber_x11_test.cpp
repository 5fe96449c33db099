// The desktop grabber on a real X server (a private Xvfb): a window of known
// colour reaches the shared grab texture (written there by the server, in
// shared memory), and the grabber as the agent makes it rebuilds on the same
// display after a new screen size, leaving no shared-memory segment behind.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/DesktopGrabObjectEx2.h"
#include "platform/media/shared_texture_table.h"
#include "platform/media/x11_duplication.h"
#include "platform/media/xrandr_display.h"
#include "support/runtime_log_capture.h"
#include "support/sysv_segments.h"
#include "support/grab_recording_manager.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace np = NUX::PROTOCOLS;
using namespace std::chrono_literals;

TEST(DesktopGrabberX11, AWindowOfKnownColourReachesTheGrabTexture) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer server;
  ASSERT_FALSE(server.Start("800x600x24").empty());
  ::Display* painter = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(painter, nullptr);

  zg::CFBCGlobalStatus status;
  status.SetDrawCursor(1);
  zeb_test::GrabRecordingManager manager;
  zg::CDesktopGrabObjectEx2::Options options;
  const std::string display = server.Display();
  options.open_duplication = [display] { return zp::X11Duplication::Open(display); };
  options.capture_thread_nice.reset();
  auto grabber = std::make_unique<zg::CDesktopGrabObjectEx2>(options);
  grabber->SetGlobalStatus(&status);
  ASSERT_TRUE(grabber->InitGrabObject());
  grabber->SetEncodeManager(&manager);
  ASSERT_TRUE(grabber->Start());

  const Window window = XCreateSimpleWindow(painter, DefaultRootWindow(painter), 400, 300, 120, 80, 0, 0, 0x2060A0);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(painter, window, CWOverrideRedirect, &attributes);
  XMapRaised(painter, window);
  XSync(painter, False);

  const auto colour_at_window = [&] {
    const zg::GrabInfo grab = manager.Last();
    const auto texture = zp::SharedTextureTable::Instance().Open(grab.shared_handles[0]);
    if (!texture) return false;
    std::uint32_t pixel = 0;
    texture->Read([&](const std::uint8_t* pixels, std::size_t row_bytes) {
      std::memcpy(&pixel, pixels + 340 * row_bytes + 480 * 4, 4);
    });
    return (pixel & 0xFFFFFF) == 0x2060A0;
  };
  EXPECT_TRUE(zeb_test::WaitUntil(colour_at_window));
  EXPECT_EQ(manager.Last().width, 800u);
  const auto grab_texture = zp::SharedTextureTable::Instance().Open(manager.Last().shared_handles[0]);
  ASSERT_NE(grab_texture, nullptr);
  EXPECT_TRUE(grab_texture->SharedMemoryId().has_value());
  EXPECT_EQ(status.GetRunState(), 1);
  grabber->Stop();
  grabber.reset();
  XCloseDisplay(painter);
}

// The grabber with its own choice of source (DISPLAY): access lost to a new
// screen size is rebuilt on that display, at the new size, and nowhere else.
TEST(DesktopGrabberX11, TheAgentsGrabberRebuildsOnItsDisplayAfterANewScreenSize) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  zeb_test::XvfbServer server;
  ASSERT_FALSE(server.Start("640x480x24").empty());
  setenv("DISPLAY", server.Display().c_str(), 1);
  ::Display* painter = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(painter, nullptr);
  ASSERT_TRUE(zeb_test::AddOutputModes(painter, {{320, 240}}));
  const zeb_test::RuntimeLogDelta log;
  const auto segments_before = zeb_test::SysVSegmentsOf();

  zg::CFBCGlobalStatus status;
  zeb_test::GrabRecordingManager manager;
  zg::CDesktopGrabObjectEx2::Options options;
  options.capture_thread_nice.reset();
  auto grabber = std::make_unique<zg::CDesktopGrabObjectEx2>(options);
  grabber->SetGlobalStatus(&status);
  ASSERT_TRUE(grabber->InitGrabObject());
  grabber->SetEncodeManager(&manager);
  ASSERT_TRUE(grabber->Start());
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return manager.Count() > 0; }, 5s));
  EXPECT_EQ(manager.Last().width, 640u);

  auto display = zp::XRandrDisplay::Open(server.Display());
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(display->ChangeSize(display->Devices().at(0).name, {320, 240}), zp::DisplayChangeResult::kChanged);
  // Pictures of the new size come from the display again.
  XFillRectangle(painter, DefaultRootWindow(painter), DefaultGC(painter, 0), 0, 0, 10, 10);
  XSync(painter, False);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return manager.Last().width == 320u; }, 10s));
  EXPECT_EQ(manager.Last().height, 240u);
  EXPECT_GE(log.Of("Grab Rebuild Succeed!"), 1u);
  EXPECT_EQ(log.Of("DesktopGrabObjectEx2::adapter = synthetic"), 0u);
  // The segments of the old size (the duplication's, the grab texture's) are gone.
  for (const auto& [id, segment] : zeb_test::SysVSegmentsOf()) EXPECT_LE(segment.size, 320u * 240u * 4u) << id;
  grabber->Stop();
  grabber.reset();
  EXPECT_EQ(zeb_test::SysVSegmentsOf().size(), segments_before.size());
  XCloseDisplay(painter);
}

}  // namespace
