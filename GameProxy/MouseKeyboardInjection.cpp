#include "GameProxy/MouseKeyboardInjection.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include "GSINNER.pb.h"
#include "GameProxy/CGameKeyboard.h"
#include "GameProxy/FBCObjectEx/CGameCursor.h"
#include "common/LogLevel.h"
#include "GameProxy/KeyFilter.h"
#include "ZEB_SDK.pb.h"
#include "common/DebugInfoSettings.h"
#include "common/DelayTestInfo.h"
#include "common/LogMessage.h"
#include "protocol/LogSafeText.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {
namespace {

constexpr platform::ScreenPoint kDefaultScreen{1920, 1080};
constexpr std::int32_t kMaxPosition = MouseKeyboardInjection::kPositionSteps - 1;
// The mouse range of a batch operation, both ends excluded.
constexpr std::int32_t kBatchMouseBegin = 511;
constexpr std::int32_t kBatchMouseEnd = 766;

// Virtual keys 0 and 255 are no keys.
constexpr std::int32_t kFirstVirtualKey = 1;
constexpr std::int32_t kLastVirtualKey = 254;

enum MouseOp { kOpLeft = 1, kOpMiddle = 2, kOpRight = 3, kOpWheel = 4, kOpMove = 5 };
enum CoordinateMode { kFollowCursor = 0, kAbsolute = 1, kRelative = 2, kRelativeWithSync = 3 };

bool InputLogging() { return DebugInfoSettings::instance().log_opDevice() != 0; }

// The key a library key code presses, as the held keys are kept; nothing
// for a code outside the keyboard.
std::optional<std::size_t> HeldKeyOf(int key_code) {
  const int event_code = dd32::EventCodeOfLibraryCode(key_code);
  if (event_code <= 0 || static_cast<std::size_t>(event_code) >= platform::EventKeySet().size()) return std::nullopt;
  return static_cast<std::size_t>(event_code);
}

bool Repeats(std::size_t event_code) {
  for (const int key : dd32::kNonRepeatingKeys) {
    if (static_cast<std::size_t>(key) == event_code) return false;
  }
  return true;
}

// The message's debug text with the key itself hidden: it may be what a
// player types (a password), and the log outlives the session.
std::string KeyboardLogText(const Q9::PROTOCOLS::DeviceInputKeyboard& input) {
  Q9::PROTOCOLS::DeviceInputKeyboard shown = input;
  shown.clear_input_op();
  return (input.has_input_op() ? "input_op: ***\n" : "") + LogSafeMultiLineText(shown);
}

void LogPaced(LogPace& pace, const char* text) {
  if (const auto count = pace.Admit()) ZEB_LOG(loglevel::kWarning) << text << LogPace::HeldBackText(*count);
}

// `paces` are those of x below, x above, y below and y above the range.
template <class Pos>
void ClampPosition(Pos& pos, std::array<LogPace, 4>& paces) {
  if (pos.x() < 0) {
    LogPaced(paces[0], "mouse input x pox < 0");
    pos.set_x(0);
  } else if (pos.x() > kMaxPosition) {
    LogPaced(paces[1], "mouse input x pox > 4096");
    pos.set_x(kMaxPosition);
  }
  if (pos.y() < 0) {
    LogPaced(paces[2], "mouse input y pox < 0");
    pos.set_y(0);
  } else if (pos.y() > kMaxPosition) {
    LogPaced(paces[3], "mouse input y pox > 4096");
    pos.set_y(kMaxPosition);
  }
}

struct ScreenFactors {
  float x;
  float y;
};

ScreenFactors FactorsOf(platform::ScreenPoint screen) {
  return {static_cast<float>(screen.x) / MouseKeyboardInjection::kPositionSteps,
          static_cast<float>(screen.y) / MouseKeyboardInjection::kPositionSteps};
}

template <class Pos>
void Scale(Pos& pos, ScreenFactors factors) {
  pos.set_x(static_cast<std::int32_t>(static_cast<float>(pos.x()) * factors.x));
  pos.set_y(static_cast<std::int32_t>(static_cast<float>(pos.y()) * factors.y));
}

}  // namespace

MouseKeyboardInjection::Desktop MouseKeyboardInjection::SystemDesktop() {
  std::shared_ptr<platform::XSession> session = platform::XSession::Open();
  Desktop desktop;
  if (!session) {
    desktop.screen_size = [] { return kDefaultScreen; };
    desktop.pointer_position = [] { return std::optional<platform::ScreenPoint>(); };
    desktop.warp_pointer = [](platform::ScreenPoint) {};
    desktop.keys_down = [] { return KeysDown{{}, platform::KeyStateFailure::kNoDisplay}; };
  } else {
    desktop.screen_size = [session] { return session->ScreenSize(); };
    desktop.pointer_position = [session] { return session->PointerPosition(); };
    desktop.warp_pointer = [session](platform::ScreenPoint point) { session->WarpPointer(point); };
    desktop.keys_down = [session] {
      const std::optional<platform::EventKeySet> down = session->KeysDown();
      if (!down) return KeysDown{{}, platform::KeyStateFailure::kRequestFailed};
      return KeysDown{*down, std::nullopt};
    };
  }
  // Whether the game shows its cursor is the cursor reporter's finding: a
  // game in mouse-look hides it, and then mode 0 moves relatively.
  desktop.cursor_shown = [] { return CGameCursor::Instance().IsCursorShown(); };
  return desktop;
}

MouseKeyboardInjection::MouseKeyboardInjection(KeyFilter& filter, CGameKeyboard& keyboard, Desktop desktop)
    : filter_(filter), keyboard_(keyboard), desktop_(std::move(desktop)) {}

int MouseKeyboardInjection::LoadLibrary(const std::string& path) { return library_.Load(path); }

bool MouseKeyboardInjection::InputMouse(const Q9::PROTOCOLS::DeviceInputMouse& input) {
  if (!input.has_input_op()) return false;
  Q9::PROTOCOLS::DeviceInputMouse scaled = input;
  if (scaled.has_pos_abs()) {
    ClampPosition(*scaled.mutable_pos_abs(), clamp_paces_);
    const ScreenFactors factors = FactorsOf(desktop_.screen_size());
    Scale(*scaled.mutable_pos_abs(), factors);
    if (scaled.has_pos_rel()) Scale(*scaled.mutable_pos_rel(), factors);
  }
  if (InputLogging()) ZEB_LOG(loglevel::kInfo) << "mouse:" << LogSafeMultiLineText(scaled);
  InjectMouse(scaled);
  return true;
}

NUX::PROTOCOLS::InputOPDataInner MouseKeyboardInjection::NormaliseOpMouse(
    const NUX::PROTOCOLS::InputOPDataInner& input) {
  NUX::PROTOCOLS::InputOPDataInner normalised = input;
  const ScreenFactors factors = FactorsOf(desktop_.screen_size());
  for (auto& op : *normalised.mutable_input_op_data()->mutable_op_list()) {
    if (!op.has_input_op() || op.input_op() <= kBatchMouseBegin || op.input_op() >= kBatchMouseEnd ||
        !op.has_pos_cursor()) {
      continue;
    }
    ClampPosition(*op.mutable_pos_cursor(), clamp_paces_);
    if (op.has_pos_mouse()) Scale(*op.mutable_pos_mouse(), factors);
    Scale(*op.mutable_pos_cursor(), factors);
  }
  return normalised;
}

void MouseKeyboardInjection::Press(Button button, int code) {
  library_.DD_btn(code);
  press_times_[button] = std::chrono::steady_clock::now();
  if (button == kLeft) StampLatencyTest();
}

// The latency test follows a left press from the player to its frame: the
// moment it went to the injection library is the encoder's starting point.
void MouseKeyboardInjection::StampLatencyTest() {
  DelayTestInfo& test = DelayTestInfo::Instance();
  if (!test.enabled.load()) return;
  const std::uint64_t now = DelayTestInfo::NowMs();
  test.sent_to_driver_timestamp = now;
  if (const auto count = latency_stamp_pace_.Admit()) {
    ZEB_LOG(loglevel::kInfo) << "[DELAY] sys send to dd timestamp = " << now << LogPace::HeldBackText(*count);
  }
}

// Every press lasts at least the minimum hold before its release.
void MouseKeyboardInjection::Release(Button button, int code) {
  if (press_times_[button]) {
    const auto held = std::chrono::steady_clock::now() - *press_times_[button];
    if (held < kMinimumHold) std::this_thread::sleep_for(kMinimumHold - held);
  }
  library_.DD_btn(code);
}

void MouseKeyboardInjection::InjectMouse(const Q9::PROTOCOLS::DeviceInputMouse& input) {
  if (!library_.Loaded()) return;
  const bool down = input.input_state() == Q9::PROTOCOLS::OP_STATE_DOWN;
  const bool up = input.input_state() == Q9::PROTOCOLS::OP_STATE_UP;
  switch (input.input_op()) {
    case kOpLeft:
      if (down) Press(kLeft, dd32::kLeftDown);
      if (up) Release(kLeft, dd32::kLeftUp);
      break;
    case kOpMiddle:
      if (down) Press(kMiddle, dd32::kMiddleDown);
      if (up) Release(kMiddle, dd32::kMiddleUp);
      break;
    case kOpRight:
      if (down) Press(kRight, dd32::kRightDown);
      if (up) Release(kRight, dd32::kRightUp);
      break;
    case kOpWheel:
      if (input.wheel_value() < 0) library_.DD_whl(dd32::kWheelBackward);
      if (input.wheel_value() > 0) library_.DD_whl(dd32::kWheelForward);
      break;
    case kOpMove:
      MovePointer(input);
      break;
    default:
      break;
  }
}

void MouseKeyboardInjection::MovePointer(const Q9::PROTOCOLS::DeviceInputMouse& input) {
  const platform::ScreenPoint absolute{input.pos_abs().x(), input.pos_abs().y()};
  const platform::ScreenPoint relative{input.pos_rel().x(), input.pos_rel().y()};
  switch (mouse_coordinate_mode_) {
    case kFollowCursor:
      if (desktop_.cursor_shown()) {
        library_.DD_mov(absolute.x, absolute.y);
      } else {
        library_.DD_movR(relative.x, relative.y);
      }
      break;
    case kAbsolute:
      library_.DD_mov(absolute.x, absolute.y);
      break;
    case kRelative:
      library_.DD_movR(relative.x, relative.y);
      break;
    case kRelativeWithSync: {
      library_.DD_movR(relative.x, relative.y);
      if (!desktop_.cursor_shown()) break;
      const std::optional<platform::ScreenPoint> pointer = desktop_.pointer_position();
      if (pointer && (std::abs(pointer->x - absolute.x) > kCursorSlack ||
                      std::abs(pointer->y - absolute.y) > kCursorSlack)) {
        desktop_.warp_pointer(absolute);
      }
      break;
    }
    default:
      break;
  }
}

bool MouseKeyboardInjection::InputKeyboard(const Q9::PROTOCOLS::DeviceInputKeyboard& input) {
  if (InputLogging()) ZEB_LOG(loglevel::kInfo) << "keyboard:" << KeyboardLogText(input);
  const std::int32_t key = input.input_op();
  const std::int32_t state = input.input_state();
  if (!filter_.Check(key, state)) return false;
  SendKey(key, state);
  // Only a release lets go of the key: a lock key's toggle leaves it as held.
  if (state == KeyFilter::kStateRelease) filter_.ReleaseKey(key);
  return true;
}

void MouseKeyboardInjection::Tap(std::int32_t virtual_key) {
  const int code = library_.DD_todc(virtual_key);
  library_.DD_key(code, dd32::kKeyPress);
  library_.DD_key(code, dd32::kKeyRelease);
  keyboard_.NoteLockTap(virtual_key);
}

void MouseKeyboardInjection::SendKey(std::int32_t virtual_key, std::int32_t state) {
  if (!library_.Loaded()) return;
  if (state == KeyFilter::kStateToggledTap || state == KeyFilter::kStateUntoggledTap) {
    // Only a lock key has a toggled state to bring about.
    if (!CGameKeyboard::IsLockKey(virtual_key)) return;
    const bool want_on = state == KeyFilter::kStateToggledTap;
    if (keyboard_.IsToggled(virtual_key) != want_on) Tap(virtual_key);
    return;
  }
  const int key_code = library_.ToKeyCode(virtual_key);
  if (state == KeyFilter::kStatePress) {
    PressKey(key_code);
  } else if (state == KeyFilter::kStateRelease) {
    ReleaseKey(key_code);
  } else {
    library_.DD_key(key_code, state);  // the library refuses other states
  }
}

// The players' clients send a held key's repeats as further presses; the X
// server, whose own repeat is off while a game runs, would drop a press of a
// key it holds down. A late release therefore adds no press after it.
void MouseKeyboardInjection::PressKey(int key_code) {
  const std::optional<std::size_t> key = HeldKeyOf(key_code);
  std::lock_guard<std::mutex> guard(keys_lock_);
  if (key && held_.test(*key)) {
    if (!Repeats(*key)) return;
    library_.DD_key(key_code, dd32::kKeyRelease);
  }
  library_.DD_key(key_code, dd32::kKeyPress);
  if (key) held_.set(*key);
}

void MouseKeyboardInjection::ReleaseKey(int key_code) {
  const std::optional<std::size_t> key = HeldKeyOf(key_code);
  std::lock_guard<std::mutex> guard(keys_lock_);
  library_.DD_key(key_code, dd32::kKeyRelease);
  if (key) held_.reset(*key);
}

// A key left down by the last game, by its player or by anything else on
// the display would stay down for this one: every key the system holds is
// released once, named by the first virtual key that stands for it (a key
// that none stands for, such as the keypad's Enter, by its key code).
void MouseKeyboardInjection::ClearKeyState() {
  if (!library_.Loaded()) return;
  const KeysDown keys = desktop_.keys_down ? desktop_.keys_down() : KeysDown{{}, platform::KeyStateFailure::kNoDisplay};
  if (keys.failure) {
    ZEB_LOG(loglevel::kError) << "GetKeyboardState failure!!! code:" << static_cast<int>(*keys.failure);
    return;
  }
  std::array<std::int32_t, platform::EventKeySet().size()> virtual_keys{};
  for (std::int32_t virtual_key = kLastVirtualKey; virtual_key >= kFirstVirtualKey; --virtual_key) {
    const int code = library_.DD_todc(virtual_key);
    if (code > 0 && static_cast<std::size_t>(code) < virtual_keys.size()) virtual_keys[code] = virtual_key;
  }
  std::lock_guard<std::mutex> guard(keys_lock_);
  for (std::size_t code = 1; code < keys.down.size(); ++code) {
    if (!keys.down.test(code)) continue;
    if (virtual_keys[code] != 0) {
      ZEB_LOG(loglevel::kInfo) << "Clear key state:" << virtual_keys[code];
    } else {
      ZEB_LOG(loglevel::kInfo) << "Clear key state:key code " << code;
    }
    library_.DD_key(static_cast<int>(code), dd32::kKeyRelease);
  }
  held_.reset();  // nothing is down any more
}

void MouseKeyboardInjection::CenterCursor(std::int32_t captured_width, std::int32_t captured_height) {
  if (!library_.Loaded()) return;
  const platform::ScreenPoint screen = desktop_.screen_size();
  const std::int32_t width = captured_width != 0 ? captured_width : screen.x;
  const std::int32_t height = captured_height != 0 ? captured_height : screen.y;
  library_.DD_mov(width / 2, height / 2);
}

void MouseKeyboardInjection::TypeText(const std::string& text) {
  if (library_.Loaded()) library_.DD_str(text.c_str());
}

}  // namespace Zephorama::GAMESERVER
