// Protocol errors are kept per connection: an error on one of our
// connections is reported to it alone and never ends the process.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "platform/x11/x11_error_trap.h"
#include "support/xvfb_server.h"

namespace {

namespace zp = Zephorama::platform;

TEST(X11ErrorTrap, ErrorsAreKeptPerConnection) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer server;
  ASSERT_FALSE(server.Start("640x480x24").empty());
  Display* first = XOpenDisplay(server.Display().c_str());
  Display* second = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  zp::X11ErrorTrap::Watch(first);
  zp::X11ErrorTrap::Watch(second);

  constexpr Window kNoSuchWindow = 0x3ffffff;
  XMapWindow(first, kNoSuchWindow);
  XSync(first, False);
  XSync(second, False);
  EXPECT_EQ(zp::X11ErrorTrap::Take(first), BadWindow);
  EXPECT_EQ(zp::X11ErrorTrap::Take(first), 0) << "taking clears the record";
  EXPECT_EQ(zp::X11ErrorTrap::Take(second), 0);

  zp::X11ErrorTrap::Forget(first);
  zp::X11ErrorTrap::Forget(second);
  EXPECT_EQ(zp::X11ErrorTrap::Take(first), 0) << "a forgotten connection has no record";
  XCloseDisplay(first);
  XCloseDisplay(second);
}

}  // namespace
