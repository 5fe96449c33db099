// The window layer: the run-time choice of backend, and the X11 backend's
// answers for windows that are gone (Xlib's default would end the process
// on the protocol error).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/media/window_table.h"
#include "platform/media/x11_window_system.h"
#include "support/xvfb_server.h"

namespace {

namespace zp = Zephorama::platform;

// The agent gets X11 or nothing, never the in-memory table: nothing without
// DISPLAY (the agent says so at its start), nothing with the reason when the
// display does not open.
TEST(WindowSystemChoice, X11WhenTheDisplayOpensElseNothing) {
  const char* saved = std::getenv("DISPLAY");
  const std::string saved_value = saved ? saved : "";

  unsetenv("DISPLAY");
  zp::WindowSystemOpening unset = zp::OpenWindowSystem();
  EXPECT_FALSE(unset.windows);
  EXPECT_EQ(unset.failure, "");
  setenv("DISPLAY", ":4093", 1);  // nothing listens there
  zp::WindowSystemOpening absent = zp::OpenWindowSystem();
  EXPECT_FALSE(absent.windows);
  EXPECT_EQ(absent.failure, "the X display :4093 does not open");

  zeb_test::XvfbServer server;
  if (!zeb_test::XvfbServer::ProgramPath().empty()) {
    ASSERT_FALSE(server.Start("1280x720x24").empty());
    setenv("DISPLAY", server.Display().c_str(), 1);
    const zp::WindowSystemOpening x = zp::OpenWindowSystem();
    ASSERT_TRUE(x.windows);
    EXPECT_EQ(x.failure, "");
    EXPECT_EQ(x.windows->BackendName(), "x11");
    EXPECT_EQ(x.windows->ScreenSize(), (zp::DisplaySize{1280, 720}));
  }
  if (saved) setenv("DISPLAY", saved_value.c_str(), 1); else unsetenv("DISPLAY");
}

TEST(X11WindowSystem, AWindowThatIsGoneIsReportedNotFatal) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer server;
  ASSERT_FALSE(server.Start().empty());
  Display* other = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(other, nullptr);
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 10, 10, 50, 50, 0, 0, 0);
  XMapWindow(other, window);
  XSync(other, False);
  {
    const std::unique_ptr<zp::X11WindowSystem> x = zp::X11WindowSystem::Open(server.Display());
    ASSERT_TRUE(x);
    EXPECT_TRUE(x->IsWindow(window));
    EXPECT_EQ(x->Placement(window), (zp::WindowPlacement{10, 10, 50, 50}));
    XDestroyWindow(other, window);
    XSync(other, False);
    EXPECT_FALSE(x->IsWindow(window));
    EXPECT_FALSE(x->Placement(window));
    EXPECT_FALSE(x->HasFrame(window));
    EXPECT_EQ(x->RemoveFrame(window), zp::WindowChange::kNoWindow);
    EXPECT_EQ(x->RaiseToTopAt(window, 0, 0), zp::WindowChange::kNoWindow);
    EXPECT_EQ(x->MoveResize(window, {0, 0, 64, 64}), zp::WindowChange::kNoWindow);
    EXPECT_EQ(x->MoveResize(DefaultRootWindow(other), {0, 0, 0, 64}), zp::WindowChange::kFailed);
    EXPECT_FALSE(x->FindProcessWindow(getpid()));
  }
  XCloseDisplay(other);
}

}  // namespace
