// The input side of the frame-buffer-capture proxy: the injection library,
// the key filter and keyboard thread, the virtual pads and multi-touch.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "GSINNER.pb.h"
#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/CGameKeyboard.h"
#include "GameProxy/FBCObjectEx/IFBCGlobalStatus.h"
#include "common/LogLevel.h"
#include "GameProxy/KeyFilter.h"
#include "common/DebugInfoSettings.h"
#include "common/LogMessage.h"
#include "platform/system_paths.h"
#include "platform/uinput_device.h"
#include "protocol_common.pb.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {
namespace {

constexpr std::chrono::milliseconds kKeyClearDelay{5};
constexpr double kFullMotor = 65535.0;

bool InputLogging() { return DebugInfoSettings::instance().log_opDevice() != 0; }

bool Complete(const NUX::PROTOCOLS::XInputData& input) {
  return input.has_user_index() && input.has_w_buttons() && input.has_b_left_trigger() &&
         input.has_b_right_trigger() && input.has_s_thumb_lx() && input.has_s_thumb_ly() && input.has_s_thumb_rx() &&
         input.has_s_thumb_ry();
}

int MotorPercent(int level) { return static_cast<int>(std::floor(level / kFullMotor * 100.0)); }

}  // namespace

bool CFBCGameProxy::InitializeInputObjects(IGameProxy* owner) {
  const std::string library_path = options_.input_library.empty()
                                       ? (platform::ExecutableFolder() / dd32::kLibraryName).string()
                                       : options_.input_library;
  ZEB_LOG(loglevel::kWarning) << "DD32 path is:" << library_path;
  if (!LoadInjectionLibrary(library_path)) return false;
  const int real_pads = ViGEmGamepad::CountRealX360Pads();
  if (real_pads > 0) {
    ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::Initialize] X360DeviceCount: " << real_pads
                                << " , please check sys environment";
  }
  // A host without uinput still plays keyboard-and-mouse games: only the
  // pads and touch are lost, and the log says why.
  if (gamepad_.SwitchedOff()) {
    const std::optional<std::string> unusable = platform::UinputDevice::WhyUnusable();
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::Initialize] gamepads and touch are switched off: "
                              << unusable.value_or("the pad bus cannot be opened");
  } else if (!ConnectGamepads(owner)) {
    return false;
  }
  KeyFilter::Instance().Load(options_.key_filter_path.empty() ? KeyFilter::DefaultPath() : options_.key_filter_path);
  // The keyboard thread outlives proxies: its start callback resets the
  // process-wide filter directly (what ResetKeyState does) instead of
  // holding on to this proxy.
  CGameKeyboard::Instance().SetCallback([] { KeyFilter::Instance().Reset(); });
  return true;
}

// A missing library is no failure (nothing is injected, and the log says
// so); one that does not load, or loads and cannot inject, is.
bool CFBCGameProxy::LoadInjectionLibrary(const std::string& library_path) {
  std::error_code error;
  if (!std::filesystem::exists(library_path, error)) {
    ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::Initialize] keyboard and mouse: none (no injection library)";
    return true;
  }
  const int loaded = input_.LoadLibrary(library_path);
  if (loaded == DD32Library::kNoInjection) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::Initialize] keyboard and mouse cannot be injected: "
                              << input_.LibraryBackend();
  }
  if (loaded < 0) {
    ZEB_LOG(loglevel::kError) << "FBCGameProxy dd32.dll FAILED";
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::Initialize] keyboard and mouse: " << input_.LibraryBackend();
  return true;
}

bool CFBCGameProxy::ConnectGamepads(IGameProxy* owner) {
  if (!gamepad_.Connect()) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::Initialize] Initialize virtual gamepad fail.";
    return false;
  }
  const std::int32_t configured = owner->GetProxyCfg().start_info.gamepad_count;
  const int pads = configured == 0 ? 1 : configured;
  ZEB_LOG(loglevel::kInfo) << "Install gamepad num:" << pads;
  if (!gamepad_.Plug(pads)) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::Initialize] Install virtual gamepad fail.";
    return false;
  }
  gamepad_.ResetAll();
  gamepad_.SetNotification([this](int, int large, int small, int) { ReportGamepadRumble(large, small); });
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::Initialize] gamepads and touch: " << gamepad_.Bus().BackendName();
  return true;
}

// Input for switched-off pads or touch is dropped; the log says so at most
// once a minute, with the count.
void CFBCGameProxy::DropSwitchedOffInput(LogPace& pace, const char* what) {
  if (const std::optional<std::uint64_t> dropped = pace.Admit()) {
    ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy] " << what << " switched off, input dropped (" << *dropped
                                << " since the last line)";
  }
}

void CFBCGameProxy::StartInputObjects() {
  input_.SetMouseCoordinateMode(mouse_coordinate_mode_);
  CGameKeyboard::Instance().Start();
  key_clear_.Start([this](const StopToken& token) {
    if (!token.WaitFor(kKeyClearDelay)) ClearKeyState();
  });
  CenterCursor();
  // Keys reach the game's window wherever the pointer is; with the whole
  // screen captured a smaller window is shown whole, in the middle, where
  // the pointer was just put. Window capture places the window itself.
  window_follower_.Start(GetProxyCfg().grab_mode != IFBCGlobalStatus::kGrabWindowsCaptureGameWindow);
}

void CFBCGameProxy::ClearKeyState() { input_.ClearKeyState(); }

// The captured size is the screen's until a window capture sets one.
void CFBCGameProxy::CenterCursor() { input_.CenterCursor(0, 0); }

void CFBCGameProxy::ResetKeyState() { KeyFilter::Instance().Reset(); }

void CFBCGameProxy::InputOpMouse(const NUX::PROTOCOLS::InputOPDataInner& input) {
  // The batch's positions are normalised for the log checks only; nothing
  // of a batch is injected.
  RefreshClientType();
  input_.NormaliseOpMouse(input);
}

// The primary player's client type becomes the input-method block's
// terminal type at every input the game receives.
void CFBCGameProxy::RefreshClientType() {
  if (text_input_) text_input_->RefreshTerminalType();
}

void CFBCGameProxy::InputKeyboard(const Q9::PROTOCOLS::DeviceInputKeyboard& input) {
  if (input_.InputKeyboard(input)) RefreshClientType();
}

void CFBCGameProxy::InputMouse(const Q9::PROTOCOLS::DeviceInputMouse& input) {
  if (input_.InputMouse(input)) RefreshClientType();
}

void CFBCGameProxy::InputGamepad(const XInputGamepadState& state) {
  RefreshClientType();
  if (InputLogging()) {
    ZEB_LOG(loglevel::kInfo) << "gamepad: wButton = " << state.buttons << ",trigger("
                             << static_cast<unsigned>(state.left_trigger) << ","
                             << static_cast<unsigned>(state.right_trigger) << ")"
                             << ",left_thumbstick(" << static_cast<std::uint16_t>(state.thumb_lx) << ","
                             << static_cast<std::uint16_t>(state.thumb_ly) << ")"
                             << ",right_thumbstick(" << static_cast<std::uint16_t>(state.thumb_rx) << ","
                             << static_cast<std::uint16_t>(state.thumb_ry) << ")";
  }
  if (gamepad_.SwitchedOff()) {
    DropSwitchedOffInput(pad_drops_, "gamepads are");
    return;
  }
  if (gamepad_.IsConnected() && !gamepad_.SetX360GamepadState(0, state)) {
    if (const auto count = pad_error_pace_.Admit()) {
      ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::InputXInputData] Failed invoking ViGEmGamepad::SetX360GamepadState"
                                << LogPace::HeldBackText(*count);
    }
  }
}

void CFBCGameProxy::InputXInputData(const NUX::PROTOCOLS::XInputData& input) {
  RefreshClientType();
  if (!Complete(input)) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::InputXInputData] Xinput data error.";
    return;
  }
  XInputGamepadState state;
  state.buttons = static_cast<std::uint16_t>(input.w_buttons());
  state.left_trigger = static_cast<std::uint8_t>(input.b_left_trigger());
  state.right_trigger = static_cast<std::uint8_t>(input.b_right_trigger());
  state.thumb_lx = static_cast<std::int16_t>(input.s_thumb_lx());
  state.thumb_ly = static_cast<std::int16_t>(input.s_thumb_ly());
  state.thumb_rx = static_cast<std::int16_t>(input.s_thumb_rx());
  state.thumb_ry = static_cast<std::int16_t>(input.s_thumb_ry());
  if (gamepad_.SwitchedOff()) {
    DropSwitchedOffInput(pad_drops_, "gamepads are");
    return;
  }
  const int index = input.user_index() > static_cast<std::uint32_t>(ViGEmGamepad::kPads)
                        ? ViGEmGamepad::kPads
                        : static_cast<int>(input.user_index());
  if (gamepad_.IsConnected() && !gamepad_.SetX360GamepadState(index, state)) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::InputXInputData] Failed invoking ViGEmGamepad::SetX360GamepadState";
  }
}

void CFBCGameProxy::InputMultiTouchData(const Q9::PROTOCOLS::DeviceInputTouchPad& input) {
  RefreshClientType();
  const platform::ScreenPoint screen = input_.ScreenSize();
  touch_.InitMultiTouch(MultiTouch::kContacts, screen.x, screen.y);
  if (touch_.SwitchedOff()) {
    DropSwitchedOffInput(touch_drops_, "touch is");
    return;
  }
  for (const auto& pointer : input.pointer_properties()) {
    const auto x = static_cast<std::int32_t>(pointer.x_percent() * static_cast<float>(screen.x));
    const auto y = static_cast<std::int32_t>(pointer.y_percent() * static_cast<float>(screen.y));
    const bool point = input.input_op() == Q9::PROTOCOLS::DeviceInputTouchPad::OP_TOUCH_POINT;
    const std::int32_t slot = touch_.MapPointer(pointer.id(), point);
    // An operation number the schema does not know arrives as no operation.
    const int op = input.has_input_op() ? input.input_op() : 0;
    switch (op) {
      case Q9::PROTOCOLS::DeviceInputTouchPad::OP_TOUCH_POINT: touch_.TouchDown(slot, x, y); break;
      case Q9::PROTOCOLS::DeviceInputTouchPad::OP_TOUCH_MOVE: touch_.TouchMove(slot, x, y); break;
      case Q9::PROTOCOLS::DeviceInputTouchPad::OP_TOUCH_CANCEL: touch_.TouchUp(slot); break;
      default:
        if (const auto count = touch_error_pace_.Admit()) {
          ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::InputMultiTouchData] TouchData data error."
                                      << LogPace::HeldBackText(*count);
        }
        break;
    }
    touch_.InjectNow();
  }
}

void CFBCGameProxy::ReportGamepadRumble(int large, int small) {
  Q9::PROTOCOLS::DeviceOpOutputByType output;
  output.set_device_type(Q9::PROTOCOLS::GAMEPAD);
  auto* left = output.add_game_pad_op_list();
  left->set_op_type(Q9::PROTOCOLS::DeviceOutputGamePad::MOTOR_LEFT_VIBRATION);
  left->set_percentage(MotorPercent(large));
  auto* right = output.add_game_pad_op_list();
  right->set_op_type(Q9::PROTOCOLS::DeviceOutputGamePad::MOTOR_RIGHT_VIBRATION);
  right->set_percentage(MotorPercent(small));
  ReportDeviceOutput(output);
}

void CFBCGameProxy::ReportDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType& output) {
  if (owner_ == nullptr) return;
  if (GetCallbacks().device_op_output) GetCallbacks().device_op_output(output);
}

}  // namespace Zephorama::GAMESERVER
