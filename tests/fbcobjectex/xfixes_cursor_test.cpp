// The cursor reporter on a real X server: a cursor set on a window of ours
// under a private Xvfb is reported with its style and a PNG of its pixels.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <mutex>

#include "GameProxy/FBCObjectEx/CGameCursor.h"
#include "platform/media/xfixes_cursor_source.h"
#include "platform/media/xrandr_display.h"
#include "support/runtime_log_capture.h"
#include "support/xvfb_server.h"

#include <X11/extensions/Xfixes.h>

namespace Zephorama::GAMESERVER {
namespace {

// A cursor reporter polls a private X server through the XFixes source, and its callback collects
// what it reports. The test changes the server over its own connection while the source is opened
// separately by display name, so the changes are synced before each poll. Five polls give five
// reports: shown, hidden, shown, hidden, shown. The first is checked down to the decoded pixels,
// the later ones for visibility and scaled position. The size is fixed at 16 because the cursor
// builder counts on two bytes per bitmap row.
constexpr int kCursorSize = 16;

// Closes the connection on each way out of the test, failed assertions included. Declare it after
// the Xvfb server, so that it is destroyed first and closes while the server still runs.
class XDisplay {
 public:
  explicit XDisplay(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~XDisplay() {
    // XOpenDisplay gives null when it fails, and XCloseDisplay must not be called with null.
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ::Display* get() const { return display_; }

 private:
  ::Display* display_;
};

// A two-colour pixmap cursor: the left half red, the right half blue, or
// nothing at all (an empty mask) when `blank`.
Cursor MakeCursor(::Display* display, Window window, bool blank) {
  // One bit per pixel: 16 * 16 / 8 = 32 bytes, two per row, so source[y * 2] is the left byte of
  // row y.
  std::vector<char> source(kCursorSize * kCursorSize / 8, 0);
  // Only pixels with a set mask bit are drawn. A zero mask makes the cursor fully transparent
  // whatever the source holds.
  std::vector<char> mask(source.size(), blank ? 0 : static_cast<char>(0xff));
  for (int y = 0; y < kCursorSize; ++y) source[y * 2] = static_cast<char>(0xff);  // x 0..7 (LSB first)
  Pixmap source_map = XCreateBitmapFromData(display, window, source.data(), kCursorSize, kCursorSize);
  Pixmap mask_map = XCreateBitmapFromData(display, window, mask.data(), kCursorSize, kCursorSize);
  XColor red{};
  red.red = 0xffff;
  XColor blue{};
  blue.blue = 0xffff;
  // Set source bits take the first colour (red), clear ones the second (blue); 3, 4 is the hot
  // spot checked later.
  const Cursor cursor = XCreatePixmapCursor(display, source_map, mask_map, &red, &blue, 3, 4);
  // The server allows the pixmaps to be freed once the cursor is made from them.
  XFreePixmap(display, source_map);
  XFreePixmap(display, mask_map);
  return cursor;
}

TEST(XFixesCursorTest, CursorOfOurWindowIsReportedWithStyleAndPixels) {
  zeb_test::RuntimeLogPath();
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer xvfb;
  const std::string name = xvfb.Start("1920x1080x24");
  ASSERT_FALSE(name.empty());
  XDisplay display(name);
  ASSERT_NE(display.get(), nullptr);
  ::Display* x = display.get();
  const Window root = DefaultRootWindow(x);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(x, root, 0, 0, 400, 400, 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect, &attributes);
  XMapRaised(x, window);
  const Cursor shown = MakeCursor(x, window, false);
  const Cursor blank = MakeCursor(x, window, true);
  // Only the shown cursor gets a name; the style 32513 expected below belongs to "xterm".
  XFixesSetCursorName(x, shown, "xterm");
  XDefineCursor(x, window, shown);
  // With the root as destination the coordinates are absolute. The point must lie inside the 400 x
  // 400 window, or the server would not display the window's cursor.
  XWarpPointer(x, None, root, 0, 0, 0, 0, 96, 108);
  // Xlib buffers requests. Without the round trip the source's poll could still see the old cursor
  // or pointer position.
  XSync(x, False);

  std::shared_ptr<platform::CursorSource> source = platform::XFixesCursorSource::Open(name);
  ASSERT_TRUE(source);
  CGameCursor cursor;
  cursor.SetCursorSource(source);
  std::mutex lock;
  std::vector<Q9::PROTOCOLS::DeviceStatusInfo> reports;
  DeviceStatusReportFn report;
  report.report = [&](Q9::PROTOCOLS::DeviceStatusInfo& info) {
    std::lock_guard<std::mutex> hold(lock);
    reports.push_back(info);
  };
  cursor.Initialize(report);

  cursor.PollOnce();
  ASSERT_EQ(reports.size(), 1u);
  // This reference, like png below, points into the report list. Later polls append to the list
  // and may move its elements, so the later checks index it afresh.
  const auto& mouse = reports[0].status_mouse();
  EXPECT_TRUE(reports[0].show_or_hide());
  EXPECT_EQ(mouse.cursor_style(), 32513);
  EXPECT_EQ(mouse.cursor_width(), 16u);
  EXPECT_EQ(mouse.cursor_height(), 16u);
  EXPECT_EQ(mouse.icon_cursor_hot_spot().x(), 3);
  EXPECT_EQ(mouse.icon_cursor_hot_spot().y(), 4);
  // Positions are in 4096ths of the screen, rounded down: 96 * 4096 / 1920 = 204 and 108 * 4096 /
  // 1080 = 409.
  EXPECT_EQ(mouse.cursor_pos().x(), 96 * 4096 / 1920);
  EXPECT_EQ(mouse.cursor_pos().y(), 108 * 4096 / 1080);
  ASSERT_EQ(mouse.game_cursor_data().cursor_frames_size(), 1);
  const std::string& png = mouse.game_cursor_data().cursor_frames(0).frame_data();
  std::vector<unsigned char> rgba;
  unsigned width = 0;
  unsigned height = 0;
  // lodepng returns 0 on success and by default gives four bytes per pixel, RGBA. The size checks
  // that follow guard the offsets used after them.
  ASSERT_EQ(lodepng::decode(rgba, width, height, std::vector<unsigned char>(png.begin(), png.end())), 0u);
  ASSERT_EQ(width, 16u);
  ASSERT_EQ(height, 16u);
  const std::vector<unsigned char> left(rgba.begin(), rgba.begin() + 4);
  // Pixel 15 of the top row, bytes 60 to 63, lies in the blue half.
  const std::vector<unsigned char> right(rgba.begin() + 15 * 4, rgba.begin() + 16 * 4);
  EXPECT_EQ(left, (std::vector<unsigned char>{255, 0, 0, 255}));
  EXPECT_EQ(right, (std::vector<unsigned char>{0, 0, 255, 255}));

  // Hiding (an invisible cursor) and showing again are reported; the second
  // showing comes with the pointer's position.
  XDefineCursor(x, window, blank);
  XSync(x, False);
  cursor.PollOnce();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].show_or_hide());
  XDefineCursor(x, window, shown);
  XWarpPointer(x, None, root, 0, 0, 0, 0, 200, 300);
  XSync(x, False);
  cursor.PollOnce();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[2].show_or_hide());
  EXPECT_EQ(reports[2].status_mouse().cursor_pos().x(), 200 * 4096 / 1920);
  EXPECT_EQ(reports[2].status_mouse().cursor_pos().y(), 300 * 4096 / 1080);
  EXPECT_EQ(reports[2].status_mouse().cursor_style(), 32513);

  // After a change of the display resolution positions scale to the new size.
  ASSERT_TRUE(zeb_test::AddOutputModes(x, {{1280, 720}}));
  auto modes = platform::XRandrDisplay::Open(name);
  ASSERT_TRUE(modes);
  const auto devices = modes->Devices();
  ASSERT_FALSE(devices.empty());
  // The pointer goes to the same 200, 300 as before, so only the new screen size can alter the
  // result: x becomes 640 instead of 426.
  ASSERT_EQ(modes->ChangeSize(devices[0].name, {1280, 720}), platform::DisplayChangeResult::kChanged);
  // Hiding first makes the next showing a fresh report that carries a position. The hiding itself
  // is the fourth report, hence index 4 below.
  XDefineCursor(x, window, blank);
  XSync(x, False);
  cursor.PollOnce();
  XDefineCursor(x, window, shown);
  XWarpPointer(x, None, root, 0, 0, 0, 0, 200, 300);
  XSync(x, False);
  cursor.PollOnce();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[4].status_mouse().cursor_pos().x(), 200 * 4096 / 1280);
  EXPECT_EQ(reports[4].status_mouse().cursor_pos().y(), 300 * 4096 / 720);
  XFreeCursor(x, shown);
  XFreeCursor(x, blank);
}

}  // namespace
}  // namespace Zephorama::GAMESERVER
