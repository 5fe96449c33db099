// The game's window is found, raised, focused and (with the whole screen
// captured) centred; a new window of the game is followed; focus that went
// nowhere is taken back, focus another window holds is left. On a table of
// windows, and on a private Xvfb display with the test game, where a key
// typed with the pointer outside the game's window reaches the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "GameProxy/GameWindowFollower.h"
#include "platform/child_process.h"
#include "platform/media/window_table.h"
#include "platform/media/x11_window_system.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
// X11 last: it defines None, Bool and Status as macros.
#include "support/xvfb_server.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

constexpr int kGame = 100;
constexpr int kOther = 200;

// The follower over a table of windows that the test changes while the
// follower's thread looks at it.
class FollowerOnTable : public ::testing::Test {
 protected:
  void Start(bool centre, int game_pid = kGame) {
    zg::GameWindowFollower::Options options;
    options.open_windows = [this] {
      auto table = std::make_unique<zp::WindowTable>(zp::DisplaySize{1280, 720});
      table_ = table.get();
      return table;
    };
    options.group_members = [](int group) { return std::vector<int>{group, group + 1}; };
    options.find_pace = 1ms;
    options.follow_pace = 1ms;
    follower_ = std::make_unique<zg::GameWindowFollower>(options, [this, game_pid] {
      ++passes_;
      return game_pid;
    });
    follower_->Start(centre);
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return table_.load() != nullptr; }));
  }
  void TearDown() override {
    if (follower_) follower_->Stop();
  }
  zp::WindowTable& Table() { return *table_.load(); }
  // A few more passes of the follower have been made.
  bool MorePasses() {
    const int seen = passes_;
    return zeb_test::WaitUntil([&] { return passes_ >= seen + 3; });
  }

  std::atomic<zp::WindowTable*> table_{nullptr};
  std::atomic<int> passes_{0};
  std::unique_ptr<zg::GameWindowFollower> follower_;
};

TEST_F(FollowerOnTable, TheGamesWindowIsCentredFocusedAndFollowed) {
  Start(true);
  const zeb_test::RuntimeLogDelta log;
  const zp::WindowId game = Table().OpenWindow(kGame, {0, 0, 640, 480}, false);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return Table().Focused() == game; }));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return Table().Placement(game)->x == 320; }));
  EXPECT_EQ(*Table().Placement(game), (zp::WindowPlacement{320, 120, 640, 480}));
  EXPECT_EQ(follower_->Window(), game);
  EXPECT_EQ(log.Of("is centred on the screen at (320, 120)"), 1u);
  EXPECT_EQ(log.Of("is raised and has the focus"), 1u);

  // Another program's window took the focus: it keeps it.
  const zp::WindowId other = Table().OpenWindow(kOther, {0, 0, 100, 100}, false);
  Table().SetFocused(other);
  ASSERT_TRUE(MorePasses());
  EXPECT_EQ(Table().Focused(), other);
  // The focus went nowhere: the game gets it back.
  Table().SetFocused(0);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return Table().Focused() == game; }));

  // The game opens a screen-sized window instead: followed, not moved.
  Table().CloseWindow(game);
  const zp::WindowId full = Table().OpenWindow(kGame, {0, 0, 1280, 720}, false);
  Table().SetFocused(other);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return Table().Focused() == full; }));
  ASSERT_TRUE(MorePasses());
  EXPECT_EQ(*Table().Placement(full), (zp::WindowPlacement{0, 0, 1280, 720}));
  EXPECT_EQ(log.Of("is raised and has the focus"), 2u);
}

// A starter that runs the game as its child: the window is the child's.
TEST_F(FollowerOnTable, AWindowOfTheGamesProcessGroupIsTheGames) {
  Start(false);
  const zp::WindowId child = Table().OpenWindow(kGame + 1, {10, 10, 640, 480}, false);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return Table().Focused() == child; }));
  ASSERT_TRUE(MorePasses());
  // Window capture places the window itself: not centred here.
  EXPECT_EQ(*Table().Placement(child), (zp::WindowPlacement{10, 10, 640, 480}));
}

// A display that is set but does not open: one error line with the reason,
// and no window table standing in for it.
TEST(FollowerWithoutWindows, ADisplayThatDoesNotOpenIsAnErrorLine) {
  const char* saved = std::getenv("DISPLAY");
  const std::string saved_value = saved ? saved : "";
  setenv("DISPLAY", ":4093", 1);  // nothing listens there
  const zeb_test::RuntimeLogDelta log;
  std::atomic<int> asked{0};
  {
    zg::GameWindowFollower follower(zg::GameWindowFollower::Options(), [&] { return ++asked, kGame; });
    follower.Start(true);
    EXPECT_TRUE(zeb_test::WaitUntil(
        [&] { return log.Of("[CFBCGameProxy] the game's window cannot be followed: the X display :4093 does not open") == 1; }));
    follower.Stop();
  }
  EXPECT_EQ(asked.load(), 0);  // nothing was looked for
  if (saved) setenv("DISPLAY", saved_value.c_str(), 1); else unsetenv("DISPLAY");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without a window manager the X focus follows the pointer: a key typed
// while the pointer is outside a 640 x 480 game window went to the root
// window. The follower centres the window and gives it the focus, again
// when the game opens a new window.
TEST(FollowerOnX, KeysReachTheGameWithThePointerOutsideItsWindow) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer xvfb;
  const std::string display_name = xvfb.Start("1280x720x24");
  ASSERT_FALSE(display_name.empty());
  zeb_test::TempFolder folder("zeb-follower");
  const std::string text_log = (folder.path() / "text.log").string();
  zp::ChildSpawnRequest request;
  request.program = ZEB_TEST_GAME_PATH;
  request.arguments = {"ZebTestGame", "--display=" + display_name, "--text-log=" + text_log, "--run-ms=30000",
                       "--x=0",       "--y=0",                     "--width=640",           "--height=480",
                       "--net-wm-pid"};
  zp::ChildProcess game = zp::ChildProcess::Spawn(request);
  ASSERT_TRUE(game.Valid());
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);

  zg::GameWindowFollower::Options options;
  options.open_windows = [display_name]() -> std::unique_ptr<zp::WindowSystem> {
    return zp::X11WindowSystem::Open(display_name);
  };
  options.find_pace = 10ms;
  options.follow_pace = 20ms;
  zg::GameWindowFollower follower(options, [&game] { return game.Pid(); });
  follower.Start(true);

  const auto focus = [&] {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    return static_cast<zp::WindowId>(focused);
  };
  const auto type = [&](KeySym key) {
    const KeyCode code = XKeysymToKeycode(display, key);
    XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 5, 5);  // outside the centred window
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
  };
  const auto typed = [&](const std::string& line) {
    return zeb_test::WaitUntil([&] { return ReadAll(text_log).find(line) != std::string::npos; });
  };

  ASSERT_TRUE(zeb_test::WaitUntil([&] { return follower.Window() != 0 && focus() == follower.Window(); }))
      << "focus " << focus() << ", window " << follower.Window();
  const zp::WindowId first = follower.Window();
  std::unique_ptr<zp::X11WindowSystem> windows = zp::X11WindowSystem::Open(display_name);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return windows->Placement(first)->x == 320; }));
  EXPECT_EQ(*windows->Placement(first), (zp::WindowPlacement{320, 120, 640, 480}));
  type(XK_q);
  EXPECT_TRUE(typed("char:q"));

  // The game changes its video mode: a new window, followed.
  ASSERT_EQ(::kill(game.Pid(), SIGUSR1), 0);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return follower.Window() != first && focus() == follower.Window(); }));
  type(XK_w);
  EXPECT_TRUE(typed("char:w"));

  follower.Stop();
  XCloseDisplay(display);
  game.RequestEnd();
  game.WaitExit(std::chrono::seconds(5));
}

// A real game: ltris opens a 640 x 480 window in the corner of the screen
// and answers the arrow keys in its menu. With the pointer outside its
// window, Down reaches it once the follower has centred and focused it.
TEST(FollowerOnX, ARealGameInASmallWindowGetsTheKeys) {
  constexpr const char* kLtris = "/usr/games/ltris";
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (::access(kLtris, X_OK) != 0) GTEST_SKIP() << "ltris is not installed";
  zeb_test::XvfbServer xvfb;
  const std::string display_name = xvfb.Start("1280x720x24");
  ASSERT_FALSE(display_name.empty());
  zeb_test::TempFolder home("zeb-ltris");
  zp::ChildSpawnRequest request;
  request.program = kLtris;
  request.arguments = {"ltris"};
  request.environment = {{"DISPLAY", display_name}, {"HOME", home.path().string()}, {"SDL_AUDIODRIVER", "dummy"}};
  request.own_process_group = true;
  zp::ChildProcess game = zp::ChildProcess::Spawn(request);
  ASSERT_TRUE(game.Valid());
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);

  zg::GameWindowFollower::Options options;
  options.open_windows = [display_name]() -> std::unique_ptr<zp::WindowSystem> {
    return zp::X11WindowSystem::Open(display_name);
  };
  zg::GameWindowFollower follower(options, [&game] { return game.Pid(); });
  follower.Start(true);
  std::unique_ptr<zp::X11WindowSystem> windows = zp::X11WindowSystem::Open(display_name);
  ASSERT_TRUE(zeb_test::WaitUntil(
      [&] {
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(display, &focused, &revert);
        const zp::WindowId window = follower.Window();
        const auto placement = window != 0 ? windows->Placement(window) : std::nullopt;
        return window != 0 && focused == window && placement && placement->x == 320 && placement->y == 120;
      },
      std::chrono::seconds(30)));
  // The menu as drawn, read from the screen where the window now is.
  const auto picture = [&] {
    XImage* image = XGetImage(display, DefaultRootWindow(display), 320, 120, 640, 480, AllPlanes, ZPixmap);
    std::string bytes(image->data, static_cast<std::size_t>(image->bytes_per_line) * image->height);
    XDestroyImage(image);
    return bytes;
  };
  std::string before = picture();
  ASSERT_TRUE(zeb_test::WaitUntil([&] {  // drawn and settled
    const std::string now = picture();
    const bool settled = now == before;
    before = now;
    return settled;
  }));
  XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 5, 5);
  const KeyCode down = XKeysymToKeycode(display, XK_Down);
  XTestFakeKeyEvent(display, down, True, CurrentTime);
  XTestFakeKeyEvent(display, down, False, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return picture() != before; }, std::chrono::seconds(10)))
      << "the game did not answer the key";

  follower.Stop();
  XCloseDisplay(display);
  game.RequestEnd();
  game.WaitExit(std::chrono::seconds(5));
}

}  // namespace
