// Mouse and keyboard injection through the injection library's recording
// test build, and the library holder's load codes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "GSINNER.pb.h"
#include "GameProxy/CGameKeyboard.h"
#include "GameProxy/DD32Library.h"
#include "GameProxy/KeyFilter.h"
#include "GameProxy/MouseKeyboardInjection.h"
#include "ZEB_SDK.pb.h"
#include "common/DebugInfoSettings.h"
#include "common/DelayTestInfo.h"
#include "input_test_support.h"
#include "sdk_zeb_usb_map.pb.h"
#include "support/runtime_log_capture.h"
#include "support/temp_file.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using Lines = std::vector<std::string>;
using Mouse = Q9::PROTOCOLS::DeviceInputMouse;

TEST(DD32LibraryTest, LoadGivesTheCodeOfEachFailure) {
  const zeb_test::TempFile not_a_library("plain text");
  const struct {
    std::string path;
    int code;
  } cases[] = {{ZEB_DD32_RECORDING_PATH, zg::DD32Library::kLoaded},
               {"/nonexistent/DD32.so", zg::DD32Library::kNoFile},
               {not_a_library.Path(), zg::DD32Library::kNotLoadable},
               {"DD32.so", zg::DD32Library::kNoFile},
               {ZEB_DD32_MISSING_ENTRY_PATH, zg::DD32Library::kMissingEntryPoint}};
  for (const auto& c : cases) {
    zg::DD32Library library;
    EXPECT_EQ(library.Load(c.path), c.code) << c.path;
    EXPECT_EQ(library.Loaded(), c.code == zg::DD32Library::kLoaded) << c.path;
    EXPECT_EQ(library.DD_movR != nullptr, c.code == zg::DD32Library::kLoaded) << c.path;
  }
}

// The real library never falls back to recording: on a display that does
// not answer it cannot inject, and says why.
TEST(DD32LibraryTest, TheRealLibraryOnADisplayThatDoesNotAnswerIsRefusedWithTheReason) {
  const char* saved = std::getenv("DISPLAY");
  const std::optional<std::string> saved_value = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("DISPLAY", ":987654", 1);
  zg::DD32Library library;
  EXPECT_EQ(library.Load(ZEB_DD32_PATH), zg::DD32Library::kNoInjection);
  EXPECT_FALSE(library.Loaded());
  EXPECT_EQ(library.Backend(), "none: the X display :987654 does not open or lacks the XTEST extension");
  if (saved_value) {
    setenv("DISPLAY", saved_value->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST(DD32LibraryTest, ModifiersHaveFixedCodesAndOtherKeysComeFromTheLibrary) {
  zg::DD32Library library;
  ASSERT_EQ(library.Load(ZEB_DD32_RECORDING_PATH), zg::DD32Library::kLoaded);
  const std::pair<int, int> cases[] = {{160, 500}, {161, 511}, {162, 600}, {163, 607}, {164, 602}, {165, 604},
                                       {'A', 30},  {'1', 2},   {115, 62},  {20, 58},   {0xFF, 0}};
  for (const auto& [key, code] : cases) EXPECT_EQ(library.ToKeyCode(key), code) << key;
}

// The injection over the recording backend with a 1920 x 1080 desktop whose
// pointer and cursor the test sets.
class InjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(injection_.LoadLibrary(ZEB_DD32_RECORDING_PATH), zg::DD32Library::kLoaded);
    ASSERT_EQ(door_.Backend(), "recording");
    door_.Clear();
  }

  zg::MouseKeyboardInjection::Desktop FakeDesktop() {
    zg::MouseKeyboardInjection::Desktop desktop;
    desktop.screen_size = [] { return zp::ScreenPoint{1920, 1080}; };
    desktop.pointer_position = [this] { return std::optional<zp::ScreenPoint>(pointer_); };
    desktop.warp_pointer = [this](zp::ScreenPoint point) { warps_.push_back(point); };
    desktop.cursor_shown = [this] { return cursor_shown_; };
    desktop.keys_down = [this] { return keys_down_; };
    return desktop;
  }

  static Mouse Move(std::optional<std::pair<int, int>> absolute, std::optional<std::pair<int, int>> relative) {
    Mouse mouse;
    mouse.set_input_op(Mouse::OP_MOUSE_MOV);
    if (absolute) {
      mouse.mutable_pos_abs()->set_x(absolute->first);
      mouse.mutable_pos_abs()->set_y(absolute->second);
    }
    if (relative) {
      mouse.mutable_pos_rel()->set_x(relative->first);
      mouse.mutable_pos_rel()->set_y(relative->second);
    }
    return mouse;
  }

  static Mouse Button(int op, Q9::PROTOCOLS::InputOperState state) {
    Mouse mouse;
    mouse.set_input_op(op);
    mouse.set_input_state(state);
    return mouse;
  }

  static Q9::PROTOCOLS::DeviceInputKeyboard Key(int key, int state) {
    Q9::PROTOCOLS::DeviceInputKeyboard keyboard;
    keyboard.set_input_op(key);
    keyboard.set_input_state(static_cast<Q9::PROTOCOLS::InputOperState>(state));
    return keyboard;
  }

  zp::ScreenPoint pointer_{0, 0};
  bool cursor_shown_ = true;
  zg::MouseKeyboardInjection::KeysDown keys_down_;
  std::vector<zp::ScreenPoint> warps_;
  zg::KeyFilter filter_;
  zg::CGameKeyboard keyboard_;
  zg::MouseKeyboardInjection injection_{filter_, keyboard_, FakeDesktop()};
  zeb_test::InputDriverDoor door_{ZEB_DD32_RECORDING_PATH};
};

TEST_F(InjectionTest, AbsolutePositionsAreClampedAndScaledToTheScreen) {
  injection_.SetMouseCoordinateMode(1);
  const zeb_test::RuntimeLogDelta log;
  injection_.InputMouse(Move(std::make_pair(-5, 5000), std::nullopt));
  injection_.InputMouse(Move(std::make_pair(4095, 4095), std::nullopt));
  injection_.InputMouse(Move(std::make_pair(2048, 1024), std::nullopt));
  EXPECT_EQ(door_.Journal(), (Lines{"mov 0 1079", "mov 1919 1079", "mov 960 270"}));
  EXPECT_EQ(log.Of("mouse input x pox < 0"), 1u);
  EXPECT_EQ(log.Of("mouse input y pox > 4096"), 1u);
  // A flood of such moves writes each line once a second, not once a move.
  const auto start = std::chrono::steady_clock::now();
  for (int move = 0; move < 200; ++move) injection_.InputMouse(Move(std::make_pair(-5, 5000), std::nullopt));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(log.Of("mouse input x pox < 0"), 2u + static_cast<std::size_t>(seconds.count()));
  EXPECT_LE(log.Of("mouse input y pox > 4096"), 2u + static_cast<std::size_t>(seconds.count()));
}

TEST_F(InjectionTest, RelativeMovesAreScaledOnlyWithAnAbsolutePosition) {
  injection_.SetMouseCoordinateMode(2);
  injection_.InputMouse(Move(std::nullopt, std::make_pair(100, 0)));
  injection_.InputMouse(Move(std::make_pair(10, 10), std::make_pair(100, 0)));
  EXPECT_EQ(door_.Journal(), (Lines{"movR 100 0", "movR 46 0"}));
}

TEST_F(InjectionTest, CoordinateModesPickTheMovement) {
  const Mouse move = Move(std::make_pair(2048, 2048), std::make_pair(4, -4));  // (960, 540), (1, -1)
  const struct {
    int mode;
    bool cursor_shown;
    zp::ScreenPoint pointer;
    Lines journal;
    std::size_t warps;
  } cases[] = {
      {0, true, {0, 0}, {"mov 960 540"}, 0},
      {0, false, {0, 0}, {"movR 1 -1"}, 0},
      {1, false, {0, 0}, {"mov 960 540"}, 0},
      {2, true, {0, 0}, {"movR 1 -1"}, 0},
      {3, true, {954, 534}, {"movR 1 -1"}, 0},
      {3, true, {967, 540}, {"movR 1 -1"}, 1},
      {3, false, {0, 0}, {"movR 1 -1"}, 0},
      {7, true, {0, 0}, {}, 0},
  };
  for (const auto& c : cases) {
    door_.Clear();
    warps_.clear();
    cursor_shown_ = c.cursor_shown;
    pointer_ = c.pointer;
    injection_.SetMouseCoordinateMode(c.mode);
    injection_.InputMouse(move);
    EXPECT_EQ(door_.Journal(), c.journal) << "mode " << c.mode;
    ASSERT_EQ(warps_.size(), c.warps) << "mode " << c.mode;
    if (c.warps == 1) {
      EXPECT_EQ(warps_[0].x, 960);
    }
  }
}

TEST_F(InjectionTest, ButtonsAndWheelMapToLibraryCodes) {
  injection_.InputMouse(Mouse());  // no operation: nothing
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_LEFT, Q9::PROTOCOLS::OP_STATE_DOWN));
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_LEFT, Q9::PROTOCOLS::OP_STATE_UP));
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_RIGHT, Q9::PROTOCOLS::OP_STATE_DOWN));
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_RIGHT, Q9::PROTOCOLS::OP_STATE_UP));
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_MIDDLE, Q9::PROTOCOLS::OP_STATE_DOWN));
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_MIDDLE, Q9::PROTOCOLS::OP_STATE_UP));
  for (const int wheel : {-3, 0, 2}) {
    Mouse mouse;
    mouse.set_input_op(Mouse::OP_MOUSE_WHEEL);
    mouse.set_wheel_value(wheel);
    injection_.InputMouse(mouse);
  }
  EXPECT_EQ(door_.Journal(), (Lines{"btn 1", "btn 2", "btn 4", "btn 8", "btn 16", "btn 32", "whl 2", "whl 1"}));
}

// With the latency test on, a left press (and only that) is stamped when it
// goes to the library; with the test off nothing is stamped.
TEST_F(InjectionTest, ALeftPressIsStampedForTheLatencyTest) {
  zg::DelayTestInfo& test = zg::DelayTestInfo::Instance();
  const zeb_test::RuntimeLogDelta log;
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_LEFT, Q9::PROTOCOLS::OP_STATE_DOWN));
  EXPECT_EQ(test.sent_to_driver_timestamp.load(), 0u);
  test.enabled = true;
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_RIGHT, Q9::PROTOCOLS::OP_STATE_DOWN));
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_LEFT, Q9::PROTOCOLS::OP_STATE_UP));
  EXPECT_EQ(test.sent_to_driver_timestamp.load(), 0u);
  const std::uint64_t before = zg::DelayTestInfo::NowMs();
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_LEFT, Q9::PROTOCOLS::OP_STATE_DOWN));
  const std::uint64_t stamp = test.sent_to_driver_timestamp.load();
  EXPECT_GE(stamp, before);
  EXPECT_EQ(log.Of("[DELAY] sys send to dd timestamp = " + std::to_string(stamp)), 1u);
  EXPECT_EQ(log.Of("[DELAY] sys send to dd timestamp = "), 1u);
  test.enabled = false;
  test.Reset();
}

TEST_F(InjectionTest, ReleaseWaitsUntilThePressHasLastedSixMilliseconds) {
  const auto start = std::chrono::steady_clock::now();
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_LEFT, Q9::PROTOCOLS::OP_STATE_DOWN));
  injection_.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_LEFT, Q9::PROTOCOLS::OP_STATE_UP));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6));
  // A release without an earlier press goes at once.
  zg::MouseKeyboardInjection fresh(filter_, keyboard_, FakeDesktop());
  ASSERT_EQ(fresh.LoadLibrary(ZEB_DD32_RECORDING_PATH), zg::DD32Library::kLoaded);
  door_.Clear();
  fresh.InputMouse(Button(Mouse::OP_MOUSE_BUTTON_RIGHT, Q9::PROTOCOLS::OP_STATE_UP));
  EXPECT_EQ(door_.Journal(), Lines{"btn 8"});
}

TEST_F(InjectionTest, KeysPassTheFilterAndModifiersUseFixedCodes) {
  injection_.InputKeyboard(Key(161, 1));  // right Shift
  injection_.InputKeyboard(Key('A', 1));
  injection_.InputKeyboard(Key('A', 2));
  injection_.InputKeyboard(Key(161, 2));
  injection_.InputKeyboard(Key(164, 1));  // left Alt ...
  EXPECT_FALSE(injection_.InputKeyboard(Key(115, 1)));  // ... F4 is swallowed
  EXPECT_FALSE(injection_.InputKeyboard(Key(115, 4)));  // also as a tap
  EXPECT_EQ(door_.Journal(), (Lines{"key 511 1", "key 30 1", "key 30 2", "key 511 2", "key 602 1"}));
}

// The filter counts a key as held until its release: a toggle message for a
// held Alt leaves it held, so the F4 after it is still swallowed.
TEST_F(InjectionTest, OnlyAReleaseLetsGoOfAHeldKey) {
  injection_.InputKeyboard(Key(164, 1));  // left Alt held
  injection_.InputKeyboard(Key(164, 4));
  injection_.InputKeyboard(Key(164, 3));
  EXPECT_FALSE(injection_.InputKeyboard(Key(115, 1)));
  injection_.InputKeyboard(Key(164, 2));
  EXPECT_TRUE(injection_.InputKeyboard(Key(115, 1)));
}

TEST_F(InjectionTest, ToggleStatesTapOnlyLockKeysAndOnlyWhenNeeded) {
  injection_.InputKeyboard(Key(20, 4));  // Caps Lock on: tapped
  injection_.InputKeyboard(Key(20, 4));  // already on: nothing
  injection_.InputKeyboard(Key(20, 3));  // off: tapped
  injection_.InputKeyboard(Key('A', 4));  // not a lock key: nothing
  injection_.InputKeyboard(Key(144, 3));  // Num Lock already off: nothing
  EXPECT_EQ(door_.Journal(), (Lines{"key 58 1", "key 58 2", "key 58 1", "key 58 2"}));
}

// A client sends a held key's repeats as further presses: each one that
// finds the key held reaches the game as a repeat (a release and a press),
// so three presses and a release type the key three times and end with one
// release; a release that comes late adds nothing. A held modifier or lock
// key stays held: the X server repeats neither, and a lock key pressed again
// would toggle again.
TEST_F(InjectionTest, APressOfAHeldKeyIsARepeatExceptForModifiersAndLockKeys) {
  const struct {
    int key;
    Lines journal;
  } cases[] = {
      {'A', {"key 30 1", "key 30 2", "key 30 1", "key 30 2", "key 30 1", "key 30 2"}},
      {0x26, {"key 103 1", "key 103 2", "key 103 1", "key 103 2", "key 103 1", "key 103 2"}},  // up arrow
      {16, {"key 42 1", "key 42 2"}},                                                         // Shift
      {164, {"key 602 1", "key 602 2"}},                                                      // left Alt
      {163, {"key 607 1", "key 607 2"}},                                                      // right Ctrl
      {20, {"key 58 1", "key 58 2"}},                                                         // Caps Lock
  };
  for (const auto& c : cases) {
    door_.Clear();
    for (int press = 0; press < 3; ++press) injection_.InputKeyboard(Key(c.key, 1));
    injection_.InputKeyboard(Key(c.key, 2));
    injection_.InputKeyboard(Key(c.key, 2));  // late or doubled: only a release again
    Lines journal = c.journal;
    journal.push_back(journal.back());
    EXPECT_EQ(door_.Journal(), journal) << c.key;
  }
  // A key held under two virtual keys (Shift and left Shift) is one key.
  door_.Clear();
  injection_.InputKeyboard(Key(16, 1));
  injection_.InputKeyboard(Key(160, 1));
  injection_.InputKeyboard(Key(160, 2));
  injection_.InputKeyboard(Key(16, 1));
  EXPECT_EQ(door_.Journal(), (Lines{"key 42 1", "key 500 2", "key 42 1"}));
}

// The system's key state decides, not what this injection pressed: a key
// another proxy or client left down is released too, once, named by the
// first virtual key that stands for it, or by its key code where none does.
TEST_F(InjectionTest, ClearKeyStateReleasesEveryKeyTheSystemHoldsDownOnce) {
  const struct {
    std::size_t event_code;
    const char* line;
  } cases[] = {
      {17, "Clear key state:87'"},            // W
      {29, "Clear key state:17'"},            // left Ctrl: VK_CONTROL and VK_LCONTROL
      {42, "Clear key state:16'"},            // left Shift: VK_SHIFT and VK_LSHIFT
      {54, "Clear key state:161'"},           // right Shift
      {56, "Clear key state:18'"},            // left Alt: VK_MENU and VK_LMENU
      {76, "Clear key state:12'"},            // keypad 5: VK_CLEAR and VK_NUMPAD5
      {96, "Clear key state:key code 96'"},   // keypad Enter: no virtual key of its own
      {247, "Clear key state:key code 247'"}, // the last key the X server has
  };
  Lines released;
  for (const auto& c : cases) {
    keys_down_.down.set(c.event_code);
    released.push_back("key " + std::to_string(c.event_code) + " 2");
  }
  keys_down_.down.set(0);  // no key
  injection_.InputKeyboard(Key('D', 1));  // pressed here, but not down any more
  door_.Clear();
  const zeb_test::RuntimeLogDelta log;
  injection_.ClearKeyState();
  EXPECT_EQ(door_.Journal(), released);
  EXPECT_EQ(log.Of("Clear key state:"), std::size(cases));
  for (const auto& c : cases) EXPECT_EQ(log.Of(c.line), 1u) << c.line;
  // Nothing counts as held afterwards: a press is a press again.
  door_.Clear();
  injection_.InputKeyboard(Key('W', 1));
  injection_.InputKeyboard(Key('D', 1));
  EXPECT_EQ(door_.Journal(), (Lines{"key 17 1", "key 32 1"}));

  door_.Clear();
  keys_down_.failure = zp::KeyStateFailure::kRequestFailed;
  injection_.ClearKeyState();
  EXPECT_TRUE(door_.Journal().empty());
  EXPECT_EQ(log.Of("GetKeyboardState failure!!! code:2"), 1u);
}

TEST_F(InjectionTest, CenterCursorUsesTheCapturedSizeOrTheScreen) {
  injection_.CenterCursor(0, 0);
  injection_.CenterCursor(1281, 721);
  injection_.TypeText("Hi!");
  EXPECT_EQ(door_.Journal(), (Lines{"mov 960 540", "mov 640 360", "key 500 1", "key 35 1", "key 35 2", "key 500 2",
                                    "key 23 1", "key 23 2", "key 500 1", "key 2 1", "key 2 2", "key 500 2"}));
}

TEST_F(InjectionTest, WithoutTheLibraryNothingIsInjected) {
  zg::MouseKeyboardInjection absent(filter_, keyboard_, FakeDesktop());
  EXPECT_EQ(absent.LoadLibrary("/nonexistent/DD32.so"), zg::DD32Library::kNoFile);
  absent.SetMouseCoordinateMode(1);
  absent.InputMouse(Move(std::make_pair(1, 1), std::nullopt));
  absent.InputKeyboard(Key('A', 1));
  absent.ClearKeyState();
  absent.CenterCursor(0, 0);
  EXPECT_TRUE(door_.Journal().empty());
}

// Keystrokes reach the log only behind the input-logging switch, as the
// message's text, and never with the key.
TEST_F(InjectionTest, KeystrokesAreLoggedOnlyBehindTheSwitchAndWithoutTheKey) {
  zg::DebugInfoValues values;
  const zeb_test::RuntimeLogDelta quiet;
  injection_.InputKeyboard(Key('Q', 1));
  EXPECT_EQ(quiet.Of("keyboard:"), 0u);
  values.log_opDevice = 1;
  zg::DebugInfoSettings::instance().Set(values);
  const zeb_test::RuntimeLogDelta log;
  injection_.InputKeyboard(Key('Q', 2));
  zg::DebugInfoSettings::instance().Set(zg::DebugInfoValues());
  const std::vector<std::string> lines = zeb_test::RuntimeLogLinesWith("keyboard:input_op: *** input_state: OP_STATE_UP");
  ASSERT_EQ(log.Of("keyboard:"), 1u);
  ASSERT_FALSE(lines.empty());
  // Only the message: the line's time stamp and ids may hold any digits.
  const std::string message = lines.back().substr(lines.back().find("keyboard:"));
  EXPECT_EQ(message.find("81"), std::string::npos) << message;
  EXPECT_EQ(message.find('Q'), std::string::npos) << message;
}

TEST_F(InjectionTest, BatchPositionsAreNormalisedWithoutInjection) {
  NUX::PROTOCOLS::InputOPDataInner batch;
  auto* op = batch.mutable_input_op_data()->add_op_list();
  op->set_input_op(NUX::PROTOCOLS::OneInputOPData::OP_MOUSE_MOV);
  op->mutable_pos_cursor()->set_x(5000);
  op->mutable_pos_cursor()->set_y(2048);
  op->mutable_pos_mouse()->set_x(100);
  op->mutable_pos_mouse()->set_y(0);
  const NUX::PROTOCOLS::InputOPDataInner normalised = injection_.NormaliseOpMouse(batch);
  const auto& out = normalised.input_op_data().op_list(0);
  EXPECT_EQ(out.pos_cursor().x(), 1919);
  EXPECT_EQ(out.pos_cursor().y(), 540);
  EXPECT_EQ(out.pos_mouse().x(), 46);
  EXPECT_TRUE(door_.Journal().empty());
}

}  // namespace
