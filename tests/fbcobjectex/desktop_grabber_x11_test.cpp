// The desktop grabber on a real X server (a private Xvfb): a window of known
// colour reaches the shared grab texture.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/DesktopGrabObjectEx2.h"
#include "platform/media/shared_texture_table.h"
#include "platform/media/x11_duplication.h"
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
  EXPECT_TRUE(zeb_test::WaitUntil(colour_at_window, 5s));
  EXPECT_EQ(manager.Last().width, 800u);
  EXPECT_EQ(status.GetRunState(), 1);
  grabber->Stop();
  grabber.reset();
  XCloseDisplay(painter);
}

}  // namespace
