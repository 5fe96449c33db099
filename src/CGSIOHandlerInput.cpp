// The players' device input towards the game, and the release of what they
// hold down.
#include <algorithm>

#include "GameProxy/IGameProxy.h"
#include "common/DelayTestInfo.h"
#include "common/LogMessage.h"
#include "sdk_zeb_usb_map.pb.h"
#include "src/CGSIOHandler.h"
#include "common/LogLevel.h"

namespace Zephorama::GAMESERVER {

namespace q9 = Q9::PROTOCOLS;

namespace {

// These values are compared with the message's device type and cast to USBDeviceType, so they must
// keep the protocol's numbers.
enum DeviceType : std::int32_t { kKeyboard = 0, kMouse = 1, kGamepad = 2, kTouchPad = 3, kIme = 4 };

constexpr std::int32_t kStateDown = 1;
constexpr std::int32_t kLargestKeyCode = 255;
constexpr std::int32_t kMouseLeft = 1;
constexpr std::int32_t kMouseRight = 3;
constexpr std::int32_t kPadFirstAxis = 15;
constexpr std::int32_t kPadLastAxis = 20;
constexpr std::int32_t kPadReleaseCode = 1;

// The controller button of each gamepad code 1 to 14; 0 for the rest.
std::uint16_t PadButtonMask(std::int32_t code) {
  static constexpr std::uint16_t kMasks[] = {0,      0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040,
                                             0x0080, 0x0100, 0x0200, 0x1000, 0x2000, 0x4000, 0x8000};
  // The table has 15 entries, so code 14 is the last with a button; 15 and above, and negative
  // codes, give 0.
  if (code < 0 || code >= static_cast<std::int32_t>(sizeof(kMasks) / sizeof(kMasks[0]))) return 0;
  return kMasks[code];
}

// The latency test follows one left click from the player to the frame;
// a frame of clicks writes the lines of one a second.
void StampDelayTest(const q9::DeviceInputMouse& mouse, LogPace& pace) {
  DelayTestInfo& test = DelayTestInfo::Instance();
  if (!test.enabled.load()) return;
  {
    std::lock_guard<std::mutex> guard(test.lock);
    test.client_timestamp = static_cast<std::uint64_t>(mouse.timestamp());
  }
  test.receive_timestamp = DelayTestInfo::NowMs();
  // One admission covers both lines, so they appear as a pair. The timestamps above are stored for
  // every click; only the lines are paced.
  if (const auto count = pace.Admit()) {
    ZEB_LOG(loglevel::kInfo) << "[DELAY] client timestamp = " << test.client_timestamp.load()
                             << LogPace::HeldBackText(*count);
    ZEB_LOG(loglevel::kInfo) << "[DELAY] sys recv timestamp = " << test.receive_timestamp.load();
  }
}

}  // namespace

// Input is dropped while output is paused unless forced. What passes is
// injected in order on the injection thread: a frame's clicks wait out
// their minimum hold there, never on the caller's thread.
bool CGSIOHandler::DispatchDeviceInput(const q9::DeviceOpInput& input, std::int32_t index, std::int32_t,
                                       std::int32_t, std::int32_t, bool force) {
  // Dropped input still returns true, here and without a proxy: false is kept for a frame that the
  // queue refuses.
  if (!force && !output_enabled_.load()) return true;
  if (!Proxy()) return true;
  return injection_.PushFrame(index, input) == InputInjectionQueue::Admission::kAccepted;
}

void CGSIOHandler::InjectFrame(const q9::DeviceOpInput& input, const InputInjectionQueue::Dropped& dropped) {
  // The proxy is looked up at injection, not when the frame was queued, so a waiting frame goes to
  // whichever proxy is current. The output switch is not read again: a frame accepted before a
  // pause can still be injected.
  const auto proxy = Proxy();
  if (!proxy) return;
  std::lock_guard<std::mutex> guard(input_lock_);
  InFlight counted(in_flight_);
  DispatchEntries(input, *proxy, dropped);
}

// The caller must hold input_lock_, since the held sets change here; taking it again inside would
// deadlock. Live frames and releases both come through here, so the sets and the proxy see the
// same sequence.
void CGSIOHandler::DispatchEntries(const q9::DeviceOpInput& input, IGameProxy& proxy,
                                   const InputInjectionQueue::Dropped& dropped) {
  bool gamepad_changed = false;
  for (const q9::DeviceOpInputByType& entry : input.device_input_list()) {
    // Gamepad entries handled before the stop are still reported after the loop.
    if (dropped()) break;  // the stop: the rest of the frame is not injected
    switch (entry.device_type()) {
      case kKeyboard: {
        const q9::DeviceInputKeyboard& key = entry.keyboard_op();
        if (key.input_op() < 0 || key.input_op() > kLargestKeyCode) {
          if (const auto count = bad_key_pace_.Admit()) {
            ZEB_LOG(loglevel::kWarning) << "[INPUT-OP] the keyboard value is " << key.input_op()
                                        << LogPace::HeldBackText(*count);
          }
          // Leaves only the switch: a code such as 256 is neither recorded nor sent, and the next
          // entry goes on as usual.
          break;
        }
        // Any state other than down counts as a release. Repeated downs keep a single record, and
        // an up for a key that is not held changes nothing here but is still sent.
        if (key.input_state() == kStateDown) {
          pressed_keys_.insert(key.input_op());
        } else {
          pressed_keys_.erase(key.input_op());
        }
        proxy.InputKeyboard(key);
        break;
      }
      case kMouse: {
        const q9::DeviceInputMouse& mouse = entry.mouse_op();
        // Only codes 1 to 3 are recorded as held; other mouse codes go to the proxy without
        // leaving anything to release.
        if (mouse.input_op() >= kMouseLeft && mouse.input_op() <= kMouseRight) {
          if (mouse.input_state() == kStateDown) {
            pressed_mouse_buttons_.insert(mouse.input_op());
          } else {
            pressed_mouse_buttons_.erase(mouse.input_op());
          }
          if (mouse.input_op() == kMouseLeft && mouse.input_state() == kStateDown) {
            StampDelayTest(mouse, delay_stamp_pace_);
          }
        }
        proxy.InputMouse(mouse);
        break;
      }
      case kGamepad: {
        // Gamepad entries only update the held state. One report follows the loop, so three
        // changes in a frame make one report, showing the state after the last of them.
        gamepad_changed = true;
        const q9::DeviceInputGamePad& pad = entry.game_pad_op();
        const std::int32_t code = pad.input_op();
        if (code >= kPadFirstAxis && code <= kPadLastAxis) {
          if (pad.input_value() != 0) {
            pad_axes_[code] = pad.input_value();
          } else {
            // A zero is stored as absence, which SendGamepadState reads back as 0.
            pad_axes_.erase(code);
          }
        } else if (code < kPadFirstAxis) {
          // Code 0 and negative codes give mask 0, which adds no button to the report. Codes above
          // 20 match neither branch and change nothing, though a report is still sent.
          const std::uint16_t mask = PadButtonMask(code);
          if (pad.input_state() == kStateDown) {
            pressed_pad_buttons_.insert(mask);
          } else {
            pressed_pad_buttons_.erase(mask);
          }
        }
        break;
      }
      case kTouchPad:
        proxy.InputMultiTouchData(entry.touch_pad_op());
        break;
      case kIme:
        proxy.InputIMEText(entry.ime_input_data());
        break;
      default:
        break;
    }
  }
  if (gamepad_changed) SendGamepadState(proxy);
}

// One controller report built from everything held: buttons ORed, the
// triggers and axes at their last non-zero value (0 when released).
void CGSIOHandler::SendGamepadState(IGameProxy& proxy) {
  XInputGamepadState state;
  for (const std::uint16_t mask : pressed_pad_buttons_) state.buttons |= mask;
  const auto axis = [this](std::int32_t code) {
    const auto found = pad_axes_.find(code);
    return found == pad_axes_.end() ? 0 : found->second;
  };
  // Only the low 8 bits are kept: 255 stays 255, but 300 would become 44.
  state.left_trigger = static_cast<std::uint8_t>(axis(15) & 0xFF);
  state.right_trigger = static_cast<std::uint8_t>(axis(16) & 0xFF);
  // The mask and the cast keep the sign of a 16-bit value: -1 becomes 65535 and then -1 again.
  state.thumb_lx = static_cast<std::int16_t>(axis(17) & 0xFFFF);
  state.thumb_ly = static_cast<std::int16_t>(axis(18) & 0xFFFF);
  state.thumb_rx = static_cast<std::int16_t>(axis(19) & 0xFFFF);
  state.thumb_ry = static_cast<std::int16_t>(axis(20) & 0xFFFF);
  proxy.InputGamepad(state);
}

// The release waits behind the input queued before it, so that nothing
// queued earlier is pressed after it.
void CGSIOHandler::ResetInput(const q9::DeviceStatusSync& status) {
  // Without a proxy nothing is queued, and the records of what is held stay as they are.
  if (!Proxy()) return;
  InputInjectionQueue::Devices devices;
  for (const q9::DeviceStatusInfo& device : status.device_status_list()) {
    // Each device type is kept once, in order of first appearance, so that a gamepad listed twice
    // does not add two release entries.
    if (std::find(devices.begin(), devices.end(), device.device_type()) == devices.end()) {
      devices.push_back(device.device_type());
    }
  }
  injection_.PushRelease(devices);
}

void CGSIOHandler::DropQueuedInput() { injection_.DropFrames(); }

bool CGSIOHandler::WaitInputInjected(std::chrono::milliseconds bound) { return injection_.WaitIdle(bound); }

// Builds a frame of up entries from the held sets and sends it through DispatchEntries, the same
// path as the players' input. With keys 16 and 65 held, a keyboard release makes two entries, 16
// first, as the set is ordered.
void CGSIOHandler::ReleaseHeld(const InputInjectionQueue::Devices& devices) {
  const auto proxy = Proxy();
  if (!proxy) return;
  std::lock_guard<std::mutex> guard(input_lock_);
  q9::DeviceOpInput release;
  for (const std::int32_t device : devices) {
    switch (device) {
      case kMouse:
        for (const std::int32_t button : pressed_mouse_buttons_) {
          q9::DeviceOpInputByType* entry = release.add_device_input_list();
          entry->set_device_type(static_cast<q9::USBDeviceType>(kMouse));
          entry->mutable_mouse_op()->set_input_op(button);
          entry->mutable_mouse_op()->set_input_state(q9::OP_STATE_UP);
        }
        // Cleared once the entries are built and before they are dispatched: DispatchEntries
        // erases from this same set, so it must not run inside the loop above.
        pressed_mouse_buttons_.clear();
        break;
      case kGamepad: {
        // One entry is enough whatever is held. Its button does not matter: the sets are emptied
        // below, so the entry only makes DispatchEntries send a report with no buttons and all
        // axes at 0. It is added even when nothing was held.
        q9::DeviceOpInputByType* entry = release.add_device_input_list();
        entry->set_device_type(static_cast<q9::USBDeviceType>(kGamepad));
        entry->mutable_game_pad_op()->set_input_op(kPadReleaseCode);
        entry->mutable_game_pad_op()->set_input_state(q9::OP_STATE_UP);
        pressed_pad_buttons_.clear();
        pad_axes_.clear();
        break;
      }
      case kKeyboard:
        for (const std::int32_t key : pressed_keys_) {
          q9::DeviceOpInputByType* entry = release.add_device_input_list();
          entry->set_device_type(static_cast<q9::USBDeviceType>(kKeyboard));
          entry->mutable_keyboard_op()->set_input_op(key);
          entry->mutable_keyboard_op()->set_input_state(q9::OP_STATE_UP);
        }
        pressed_keys_.clear();
        break;
      // Touch pad and IME input leave no held state in this class, so there is nothing to release
      // for them.
      default:
        break;
    }
  }
  if (release.device_input_list_size() > 0) {
    for (const q9::DeviceOpInputByType& entry : release.device_input_list()) {
      if (const auto count = release_pace_.Admit()) {
        ZEB_LOG(loglevel::kInfo) << "ResetInput:" << entry.ShortDebugString() << LogPace::HeldBackText(*count);
      }
    }
    InFlight counted(in_flight_);
    // The predicate never reports a stop, so a release that has begun is sent whole and no key is
    // left down halfway.
    DispatchEntries(release, *proxy, [] { return false; });
  }
  // Called even when nothing was recorded as held, and after the up entries have gone out.
  proxy->ResetKeyState();
}

void CGSIOHandler::ResetAllInput() {
  q9::DeviceStatusSync all;
  // The touch pad is left out, as nothing is recorded for it. The release is queued like any
  // other, so it may not have happened yet when this returns.
  for (const std::int32_t type : {kKeyboard, kMouse, kGamepad, kIme}) {
    q9::DeviceStatusInfo* device = all.add_device_status_list();
    device->set_device_type(static_cast<q9::USBDeviceType>(type));
    device->set_reset_deivce_state(true);
  }
  ResetInput(all);
}

}  // namespace Zephorama::GAMESERVER
