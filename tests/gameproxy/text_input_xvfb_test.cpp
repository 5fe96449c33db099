// The text input against a game of ours on a private Xvfb display: the
// paste, the posted characters and the keyboard layouts of the display.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "GameProxy/CGameTextInput.h"
#include "ZEB_SDK.pb.h"
#include "platform/input/x11_clipboard.h"
#include "platform/input/x11_window_key_poster.h"
#include "platform/input/xkb_keyboard_layouts.h"
#include "platform/media/x11_window_system.h"
#include "platform/shared_memory.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
// Xlib's macros (Status, None) after the schemas.
#include "platform_input/test_game_window.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

// Connects the text input to a real X display and a separate game process, whose log shows what
// reached it. Only the key injection is replaced, by events that Key sends to the game's window.
class TextInputXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body but not TearDown, which therefore has to cope with
    // keys_ still being null.
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(game_.Start("text input"));
    keys_ = XOpenDisplay(game_.Display().c_str());
    ASSERT_NE(keys_, nullptr);
    // The factories below copy the display name, so they don't depend on this local variable.
    const std::string display = game_.Display();
    zg::CGameTextInput::Options options;
    options.input_method.block_name = block_name_;
    options.clipboard = [display] { return zp::X11Clipboard::Open(display); };
    options.layouts = [display] { return zp::XkbKeyboardLayouts::Open(display); };
    options.key_poster = [display] { return zp::X11WindowKeyPoster::Open(display); };
    options.windows = [display] { return zp::X11WindowSystem::Open(display); };
    // The paste needs the game's process to fetch the text before the clipboard is put back, so it
    // gets a generous wait.
    options.paste_wait = 5s;
    zg::CGameTextInput::Host host;
    // The keyboard injection stands in as key events for the game's window.
    host.key = [this](int key, int state) { Key(key, state); };
    host.game_pid = [this] { return game_.Game().Pid(); };
    // Keeps the latest frame only; a test has to parse it before the next request overwrites it.
    host.send_framed = [this](const std::string& frame) { frame_ = frame; };
    input_ = std::make_unique<zg::CGameTextInput>(options, host);
    ASSERT_TRUE(input_->Initialize());
  }

  void TearDown() override {
    // The input goes first, since its host callback uses keys_, which is closed next.
    input_.reset();
    if (keys_ != nullptr) XCloseDisplay(keys_);
    zp::RemoveSharedMemory(block_name_);
  }

  // Turns the paste's four key calls into one X event. Control down and up just change control_, V
  // down sends a key press, and V up is ignored.
  void Key(int key, int state) {
    if (key == zg::CGameTextInput::kVirtualKeyControl) {
      control_ = state == zg::CGameTextInput::kKeyDown;
      return;
    }
    if (key != zg::CGameTextInput::kVirtualKeyV || state != zg::CGameTextInput::kKeyDown) return;
    XEvent event{};
    event.xkey.type = KeyPress;
    event.xkey.display = keys_;
    event.xkey.window = static_cast<Window>(game_.Window());
    event.xkey.root = DefaultRootWindow(keys_);
    event.xkey.same_screen = True;
    // Looked up on the display, because the keycode of a letter depends on its keyboard mapping.
    event.xkey.keycode = XKeysymToKeycode(keys_, XK_v);
    // V goes down while Ctrl is still held, so the game sees Ctrl+V in this one event.
    event.xkey.state = control_ ? ControlMask : 0;
    XSendEvent(keys_, event.xkey.window, True, KeyPressMask, &event);
    // Xlib buffers requests; without the flush the event could stay here while the paste waits for
    // the game.
    XFlush(keys_);
  }

  zeb_test::TestGameWindow game_;
  Display* keys_ = nullptr;
  bool control_ = false;
  std::string block_name_ = "zeb-text-xvfb-test-" + std::to_string(zp::CurrentProcessId());
  std::unique_ptr<zg::CGameTextInput> input_;
  std::string frame_;
};

TEST_F(TextInputXvfbTest, APasteReachesTheGameAndTheClipboardIsRestored) {
  // A clipboard client separate from the input's own, so it sees what any other program on the
  // display would read.
  std::unique_ptr<zp::X11Clipboard> other = zp::X11Clipboard::Open(game_.Display());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->SetText("what was there"), zp::ClipboardResult::kDone);
  Q9::PROTOCOLS::DeviceInputIME ime;
  ime.set_input_buf("p\xC3\xA4ste me");
  input_->InputIMEText(ime, 0, false);
  EXPECT_EQ(game_.Log(1), "paste:p\xC3\xA4ste me\n");
  EXPECT_EQ(other->ReadText(), "what was there");

  // The agent holds the earlier text now; another program takes the
  // clipboard and gives it up: an empty clipboard stays empty after a paste.
  ASSERT_EQ(other->SetText("x"), zp::ClipboardResult::kDone);
  other->Clear();
  // Makes sure the clipboard really is empty, or the last check would prove nothing about the
  // second paste.
  ASSERT_EQ(other->ReadText(), std::nullopt);
  input_->InputIMEText(ime, 0, false);
  // The log accumulates, so the second paste adds a line to the first.
  EXPECT_EQ(game_.Log(2), "paste:p\xC3\xA4ste me\npaste:p\xC3\xA4ste me\n");
  EXPECT_EQ(other->ReadText(), std::nullopt);
}

TEST_F(TextInputXvfbTest, PostedCharactersReachTheWindowOfTheGamesProcess) {
  Q9::PROTOCOLS::DeviceInputIME ime;
  ime.set_input_buf("ok\b\xE4\xBD\xA0");
  input_->InputIMEText(ime, 1, false);
  // Four lines for four characters, in the order of the text. The backspace is logged as a key,
  // and the three bytes E4 BD A0 arrive as one character.
  EXPECT_EQ(game_.Log(4), "char:o\nchar:k\nbackspace\nchar:\xE4\xBD\xA0\n");
}

TEST_F(TextInputXvfbTest, LayoutsOfTheDisplayAreListedAndTheChosenOneIsActivated) {
  // Also makes Japanese the current layout, which is why the list marks it as the default and not
  // "en-US".
  input_->SetDefaultInputLanguage("ja-JP");  // not installed: added as a group
  input_->IMERequireList("ja-JP");
  Q9::PROTOCOLS::IMERequireList list;
  ASSERT_TRUE(list.ParseFromString(frame_.substr(14)));
  ASSERT_EQ(list.ime_list_size(), 2);
  // The added layout comes after the existing one, so US English keeps the first place.
  EXPECT_EQ(list.ime_list(0).input_method_str(), "en-US");
  EXPECT_FALSE(list.ime_list(0).is_default());
  EXPECT_EQ(list.ime_list(1).input_method_str(), "ja-JP");
  EXPECT_TRUE(list.ime_list(1).is_default());
  Q9::PROTOCOLS::IMESelect select;
  select.mutable_input_method()->set_input_method_str("en-US");
  // Works at the first attempt because the list was requested above; the answer replaces the list
  // in frame_.
  input_->IMESelect(select);
  Q9::PROTOCOLS::IMESelect answer;
  ASSERT_TRUE(answer.ParseFromString(frame_.substr(14)));
  EXPECT_EQ(answer.error_code(), 0);
  EXPECT_EQ(answer.input_method().input_method_str(), "en-US");
}

}  // namespace
