// Real injection on a private Xvfb display through XTest: the keys and mouse
// operations the proxy injects reach a window of ours, read back as X events.
// The cursor's visibility comes from the cursor reporter over XFixes, as in
// the running agent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "GameProxy/CGameKeyboard.h"
#include "GameProxy/DD32Library.h"
#include "GameProxy/FBCObjectEx/CGameCursor.h"
#include "GameProxy/KeyFilter.h"
#include "GameProxy/MouseKeyboardInjection.h"
#include "input_test_support.h"
#include "platform/input/x_session.h"
#include "platform/media/xfixes_cursor_source.h"
#include "sdk_zeb_usb_map.pb.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"
// X11 last: it defines None, Bool and Status as macros.
#include "support/xvfb_server.h"
#include <X11/XKBlib.h>
#include <X11/Xutil.h>

namespace {

namespace zg = Zephorama::GAMESERVER;
using Mouse = Q9::PROTOCOLS::DeviceInputMouse;

// A full-screen window of ours with the keyboard focus, collecting the key,
// button and motion events it receives.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (display_ == nullptr) return;
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, DisplayWidth(display_, screen),
                                  DisplayHeight(display_, screen), 0, 0, 0);
    XSelectInput(display_, window_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask);
    XMapRaised(display_, window_);
    XEvent event;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~TestWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool Ready() const { return display_ != nullptr; }

  // The next event of one of the types, within a bounded wait.
  std::optional<XEvent> Next(std::vector<int> types) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        for (const int type : types) {
          if (event.type == type) return event;
        }
      }
      XSync(display_, False);
      if (XPending(display_) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  std::string KeyText(XEvent& event) {
    return XKeysymToString(XLookupKeysym(&event.xkey, 0));
  }

  // True once a motion to (x, y) arrived, within a bounded wait.
  bool MotionTo(int x, int y) {
    for (std::optional<XEvent> motion = Next({MotionNotify}); motion; motion = Next({MotionNotify})) {
      if (motion->xmotion.x_root == x && motion->xmotion.y_root == y) return true;
    }
    return false;
  }

  void WarpPointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

  // The server repeats a held key after 20 ms, every 10 ms.
  void FastRepeat() {
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 20, 10);
    XSync(display_, False);
  }
  bool ServerRepeats() {
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    return state.global_auto_repeat == AutoRepeatModeOn;
  }
  // The key presses and releases that arrive before the next press of
  // `marker`, as "press NAME" and "release NAME".
  std::vector<std::string> KeyEventsBefore(const std::string& marker) {
    std::vector<std::string> events;
    for (std::optional<XEvent> event = Next({KeyPress, KeyRelease}); event; event = Next({KeyPress, KeyRelease})) {
      const std::string name = KeyText(*event);
      if (name == marker) {
        if (event->type == KeyPress) return events;
        continue;  // the release of an earlier marker
      }
      events.push_back((event->type == KeyPress ? "press " : "release ") + name);
    }
    events.push_back("(no " + marker + ")");
    return events;
  }

  std::pair<int, int> Pointer() {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &window_x, &window_y, &mask);
    return {x, y};
  }

  // A 16 x 16 cursor of the window, drawn, or fully transparent as a game in
  // mouse-look makes it.
  void SetCursor(bool hidden) {
    constexpr int kSize = 16;
    std::vector<char> source(kSize * kSize / 8, static_cast<char>(0xff));
    std::vector<char> mask(source.size(), hidden ? 0 : static_cast<char>(0xff));
    Pixmap source_map = XCreateBitmapFromData(display_, window_, source.data(), kSize, kSize);
    Pixmap mask_map = XCreateBitmapFromData(display_, window_, mask.data(), kSize, kSize);
    XColor white{};
    white.red = white.green = white.blue = 0xffff;
    XColor black{};
    const Cursor cursor = XCreatePixmapCursor(display_, source_map, mask_map, &white, &black, 0, 0);
    XDefineCursor(display_, window_, cursor);
    XFreeCursor(display_, cursor);
    XFreePixmap(display_, source_map);
    XFreePixmap(display_, mask_map);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window window_ = 0;
};

class XTestInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    display_ = xvfb_.Start("1280x720x24");
    ASSERT_FALSE(display_.empty());
    setenv("DISPLAY", display_.c_str(), 1);
    window_.emplace(display_);
    ASSERT_TRUE(window_->Ready());
    injection_.emplace(filter_, keyboard_, zg::MouseKeyboardInjection::SystemDesktop());
    ASSERT_EQ(injection_->LoadLibrary(ZEB_DD32_PATH), zg::DD32Library::kLoaded);
    ASSERT_EQ(door_.Backend(), "xtest");
  }

  static Q9::PROTOCOLS::DeviceInputKeyboard Key(int key, Q9::PROTOCOLS::InputOperState state) {
    Q9::PROTOCOLS::DeviceInputKeyboard keyboard;
    keyboard.set_input_op(key);
    keyboard.set_input_state(state);
    return keyboard;
  }

  void TearDown() override {
    zg::CGameCursor::Instance().SetCursorSource(nullptr);
    zg::CGameCursor::Instance().Reset();
  }

  // The cursor reporter reads the display's cursor, as it does in the agent.
  void WatchCursor() {
    zg::CGameCursor::Instance().SetCursorSource(Zephorama::platform::XFixesCursorSource::Open(display_));
    zg::CGameCursor::Instance().Reset();
  }

  static Mouse Move(std::optional<std::pair<int, int>> absolute, std::optional<std::pair<int, int>> relative) {
    Mouse move;
    move.set_input_op(Mouse::OP_MOUSE_MOV);
    if (absolute) {
      move.mutable_pos_abs()->set_x(absolute->first);
      move.mutable_pos_abs()->set_y(absolute->second);
    }
    if (relative) {
      move.mutable_pos_rel()->set_x(relative->first);
      move.mutable_pos_rel()->set_y(relative->second);
    }
    return move;
  }

  zeb_test::XvfbServer xvfb_;
  std::string display_;
  std::optional<TestWindow> window_;
  zg::KeyFilter filter_;
  zg::CGameKeyboard keyboard_;
  std::optional<zg::MouseKeyboardInjection> injection_;
  zeb_test::InputDriverDoor door_{ZEB_DD32_PATH};
};

TEST_F(XTestInjectionTest, KeysReachTheWindowAndAltF4DoesNot) {
  const std::pair<int, const char*> keys[] = {{'A', "a"}, {'7', "7"}, {0x70, "F1"}, {163, "Control_R"},
                                             {0x0D, "Return"}};
  for (const auto& [key, name] : keys) {
    injection_->InputKeyboard(Key(key, Q9::PROTOCOLS::OP_STATE_DOWN));
    injection_->InputKeyboard(Key(key, Q9::PROTOCOLS::OP_STATE_UP));
    std::optional<XEvent> press = window_->Next({KeyPress});
    ASSERT_TRUE(press) << name;
    EXPECT_EQ(window_->KeyText(*press), name);
    std::optional<XEvent> release = window_->Next({KeyRelease});
    ASSERT_TRUE(release) << name;
    EXPECT_EQ(window_->KeyText(*release), name);
  }
  // Alt goes through; the F4 that would complete Alt+F4 does not, and the
  // next key the window sees after Alt's release is the Space that follows.
  injection_->InputKeyboard(Key(164, Q9::PROTOCOLS::OP_STATE_DOWN));
  injection_->InputKeyboard(Key(115, Q9::PROTOCOLS::OP_STATE_DOWN));
  injection_->InputKeyboard(Key(115, Q9::PROTOCOLS::OP_VK_TOGGLED));
  injection_->InputKeyboard(Key(164, Q9::PROTOCOLS::OP_STATE_UP));
  injection_->InputKeyboard(Key(0x20, Q9::PROTOCOLS::OP_STATE_DOWN));
  std::vector<std::string> presses;
  for (int i = 0; i < 2; ++i) {
    std::optional<XEvent> press = window_->Next({KeyPress});
    ASSERT_TRUE(press);
    presses.push_back(window_->KeyText(*press));
  }
  EXPECT_EQ(presses, (std::vector<std::string>{"Alt_L", "space"}));
}

TEST_F(XTestInjectionTest, MouseMovesAndButtonsReachTheWindow) {
  injection_->SetMouseCoordinateMode(1);
  Mouse move;
  move.set_input_op(Mouse::OP_MOUSE_MOV);
  move.mutable_pos_abs()->set_x(2048);  // half of 1280
  move.mutable_pos_abs()->set_y(1024);  // a quarter of 720
  injection_->InputMouse(move);
  std::optional<XEvent> motion = window_->Next({MotionNotify});
  ASSERT_TRUE(motion);
  while (motion->xmotion.x_root != 640 || motion->xmotion.y_root != 180) {
    motion = window_->Next({MotionNotify});
    ASSERT_TRUE(motion) << "no motion to (640, 180)";
  }
  injection_->SetMouseCoordinateMode(2);
  move.clear_pos_abs();
  move.mutable_pos_rel()->set_x(-40);
  move.mutable_pos_rel()->set_y(20);
  injection_->InputMouse(move);
  motion = window_->Next({MotionNotify});
  ASSERT_TRUE(motion);
  EXPECT_EQ(motion->xmotion.x_root, 600);
  EXPECT_EQ(motion->xmotion.y_root, 200);

  Mouse button;
  button.set_input_op(Mouse::OP_MOUSE_BUTTON_RIGHT);
  button.set_input_state(Q9::PROTOCOLS::OP_STATE_DOWN);
  injection_->InputMouse(button);
  button.set_input_state(Q9::PROTOCOLS::OP_STATE_UP);
  injection_->InputMouse(button);
  Mouse wheel;
  wheel.set_input_op(Mouse::OP_MOUSE_WHEEL);
  wheel.set_wheel_value(-1);
  injection_->InputMouse(wheel);
  std::vector<unsigned> buttons;
  for (int i = 0; i < 2; ++i) {
    std::optional<XEvent> press = window_->Next({ButtonPress});
    ASSERT_TRUE(press);
    buttons.push_back(press->xbutton.button);
  }
  EXPECT_EQ(buttons, (std::vector<unsigned>{3, 5}));
}

// A game in mouse-look hides its cursor and the player's client locks the
// pointer and sends only relative moves: in mode 0 they move the pointer by
// that much; once the game shows its cursor again, mode 0 follows the
// absolute position. Mode 3 moves relatively and, with the cursor hidden,
// does not pull the pointer back to the absolute position.
TEST_F(XTestInjectionTest, RelativeMovesWhileTheGameHidesItsCursor) {
  WatchCursor();
  zg::CGameCursor& cursor = zg::CGameCursor::Instance();
  window_->SetCursor(true);
  window_->WarpPointer(640, 360);
  ASSERT_TRUE(window_->MotionTo(640, 360));
  cursor.PollOnce();
  ASSERT_FALSE(cursor.IsCursorShown());

  injection_->SetMouseCoordinateMode(0);
  injection_->InputMouse(Move(std::nullopt, std::make_pair(-40, 20)));
  EXPECT_TRUE(window_->MotionTo(600, 380));
  injection_->SetMouseCoordinateMode(3);
  injection_->InputMouse(Move(std::nullopt, std::make_pair(10, 10)));
  EXPECT_TRUE(window_->MotionTo(610, 390));
  EXPECT_EQ(window_->Pointer(), std::make_pair(610, 390));

  window_->SetCursor(false);
  cursor.PollOnce();
  ASSERT_TRUE(cursor.IsCursorShown());
  injection_->SetMouseCoordinateMode(0);
  injection_->InputMouse(Move(std::make_pair(2048, 1024), std::make_pair(5, 5)));
  EXPECT_TRUE(window_->MotionTo(640, 180));
}

TEST_F(XTestInjectionTest, LockKeyTapFollowsTheDisplaysIndicator) {
  injection_->InputKeyboard(Key(20, Q9::PROTOCOLS::OP_VK_TOGGLED));
  ASSERT_TRUE(window_->Next({KeyPress}));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return keyboard_.IsToggled(20); }));
  // Already on: no tap; off again: one tap.
  injection_->InputKeyboard(Key(20, Q9::PROTOCOLS::OP_VK_TOGGLED));
  injection_->InputKeyboard(Key(20, Q9::PROTOCOLS::OP_VK_UNTOGGLED));
  std::optional<XEvent> press = window_->Next({KeyPress});
  ASSERT_TRUE(press);
  EXPECT_EQ(window_->KeyText(*press), "Caps_Lock");
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return !keyboard_.IsToggled(20); }));
}

// The key state is the X server's: keys another injection left down (a
// proxy of the last game) are released once with a line each, whatever this
// injection pressed, the keypad's Enter too.
TEST_F(XTestInjectionTest, ClearKeyStateReleasesTheKeysTheServerHoldsDown) {
  zg::MouseKeyboardInjection last_game(filter_, keyboard_, zg::MouseKeyboardInjection::SystemDesktop());
  ASSERT_EQ(last_game.LoadLibrary(ZEB_DD32_PATH), zg::DD32Library::kLoaded);
  last_game.InputKeyboard(Key('W', Q9::PROTOCOLS::OP_STATE_DOWN));
  last_game.InputKeyboard(Key(161, Q9::PROTOCOLS::OP_STATE_DOWN));  // right Shift
  door_.Entry<dd32::KeyFn>(dd32::kKeyExport)(96, dd32::kKeyPress);    // the keypad's Enter
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(window_->Next({KeyPress}));
  const zeb_test::RuntimeLogDelta log;
  injection_->ClearKeyState();
  std::vector<std::string> released;
  for (int i = 0; i < 3; ++i) {
    std::optional<XEvent> release = window_->Next({KeyRelease});
    ASSERT_TRUE(release);
    released.push_back(window_->KeyText(*release));
  }
  EXPECT_EQ(released, (std::vector<std::string>{"w", "Shift_R", "KP_Enter"}));
  EXPECT_EQ(log.Of("Clear key state:87'"), 1u);
  EXPECT_EQ(log.Of("Clear key state:161'"), 1u);
  EXPECT_EQ(log.Of("Clear key state:key code 96'"), 1u);
  EXPECT_EQ(log.Of("Clear key state:"), 3u);
  const std::optional<Zephorama::platform::EventKeySet> down =
      Zephorama::platform::XSession::Open(display_)->KeysDown();
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->none());
}

// A key held on the player's client: the client repeats it, and each press
// of the held key is a repeat in the game (a release and a press); while the
// game's keyboard thread runs the server does not repeat it on its own, so a
// release that comes late adds no press. Before and after, the display
// repeats keys as it did.
TEST_F(XTestInjectionTest, AHeldKeyRepeatsAsTheClientSendsItAndALateReleaseAddsNone) {
  window_->FastRepeat();
  const auto hold_a = [&](int presses) {
    for (int press = 0; press < presses; ++press) {
      injection_->InputKeyboard(Key('A', Q9::PROTOCOLS::OP_STATE_DOWN));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // longer than the server's repeat delay
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the release is late
    injection_->InputKeyboard(Key('A', Q9::PROTOCOLS::OP_STATE_UP));
    injection_->InputKeyboard(Key('B', Q9::PROTOCOLS::OP_STATE_DOWN));
    injection_->InputKeyboard(Key('B', Q9::PROTOCOLS::OP_STATE_UP));
    return window_->KeyEventsBefore("b");
  };
  const auto presses = [](const std::vector<std::string>& events) {
    return std::count(events.begin(), events.end(), "press a");
  };
  ASSERT_TRUE(window_->ServerRepeats());
  EXPECT_GT(presses(hold_a(1)), 1) << "the server repeats a held key on its own";

  const zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(keyboard_.Start());
  EXPECT_FALSE(window_->ServerRepeats());
  EXPECT_EQ(hold_a(3), (std::vector<std::string>{"press a", "release a", "press a", "release a", "press a",
                                                 "release a"}));
  ASSERT_TRUE(keyboard_.Stop());
  EXPECT_TRUE(window_->ServerRepeats());
  EXPECT_EQ(log.Of("the X server's key repeat is off while the game runs"), 1u);
  EXPECT_EQ(log.Of("the X server's key repeat is on again"), 1u);
}

}  // namespace
