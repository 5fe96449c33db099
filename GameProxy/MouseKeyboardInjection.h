#pragma once
// The mouse and keyboard side of the game proxy: normalised mouse positions
// scaled to the screen, buttons held for a minimum time, wheel, four pointer
// movement modes, key presses behind the key filter, lock-key taps, the
// release of keys left held and the centring of the pointer. Everything is
// injected through the injection library; without it nothing is.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "GameProxy/DD32Library.h"
#include "common/LogPace.h"
#include "platform/input/x_session.h"

namespace NUX::PROTOCOLS {
class InputOPDataInner;
}
namespace Q9::PROTOCOLS {
class DeviceInputKeyboard;
class DeviceInputMouse;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::GAMESERVER {

class CGameKeyboard;
class KeyFilter;

class MouseKeyboardInjection {
 public:
  // The keys the system holds down, or why they cannot be read.
  struct KeysDown {
    platform::EventKeySet down;
    std::optional<platform::KeyStateFailure> failure;
  };
  // The screen, pointer and keyboard as the injection sees them.
  struct Desktop {
    std::function<platform::ScreenPoint()> screen_size;
    std::function<std::optional<platform::ScreenPoint>()> pointer_position;
    std::function<void(platform::ScreenPoint)> warp_pointer;
    std::function<bool()> cursor_shown;
    std::function<KeysDown()> keys_down;
  };
  // The X display's when there is one, else a 1920 x 1080 screen with no
  // pointer to read or move and no key state to read; the cursor shows as
  // the cursor reporter last saw it.
  static Desktop SystemDesktop();

  static constexpr std::int32_t kPositionSteps = 4096;
  static constexpr std::chrono::milliseconds kMinimumHold{6};
  static constexpr std::int32_t kCursorSlack = 6;

  MouseKeyboardInjection(KeyFilter& filter, CGameKeyboard& keyboard, Desktop desktop);

  // A DD32Library code (1, or -11, -12, -13, -14).
  int LoadLibrary(const std::string& path);
  // The library's backend, or why it has none (DD32Library::Backend).
  const std::string& LibraryBackend() const { return library_.Backend(); }
  void UnloadLibrary() { library_.Unload(); }
  bool LibraryPresent() const { return library_.Loaded(); }

  void SetMouseCoordinateMode(std::int32_t mode) { mouse_coordinate_mode_ = mode; }
  platform::ScreenPoint ScreenSize() const { return desktop_.screen_size(); }

  // False when the message carries no operation (nothing is injected).
  bool InputMouse(const Q9::PROTOCOLS::DeviceInputMouse& input);
  // The batch with its mouse positions clamped and scaled; injects nothing.
  NUX::PROTOCOLS::InputOPDataInner NormaliseOpMouse(const NUX::PROTOCOLS::InputOPDataInner& input);
  // False when the key filter swallowed the press.
  bool InputKeyboard(const Q9::PROTOCOLS::DeviceInputKeyboard& input);
  void InjectMouse(const Q9::PROTOCOLS::DeviceInputMouse& input);
  // A press of a key this injection holds down already reaches the game as
  // a repeat (a release and a press, as the X server repeats a key), so a
  // held key repeats at the rate of the player's client; a held modifier or
  // lock key stays held.
  void SendKey(std::int32_t virtual_key, std::int32_t state);
  // Releases every key that the system reports down, whoever pressed it,
  // once each, with a log line for each.
  void ClearKeyState();
  // Moves the pointer to the centre of the captured area (the screen when
  // a size is 0).
  void CenterCursor(std::int32_t captured_width, std::int32_t captured_height);
  // Types an 8-bit text through the library.
  void TypeText(const std::string& text);

 private:
  enum Button { kLeft, kMiddle, kRight };
  void Press(Button button, int code);
  void Release(Button button, int code);
  void StampLatencyTest();
  void MovePointer(const Q9::PROTOCOLS::DeviceInputMouse& input);
  void Tap(std::int32_t virtual_key);
  void PressKey(int key_code);
  void ReleaseKey(int key_code);

  KeyFilter& filter_;
  CGameKeyboard& keyboard_;
  Desktop desktop_;
  DD32Library library_;
  std::int32_t mouse_coordinate_mode_ = 0;
  std::array<std::optional<std::chrono::steady_clock::time_point>, 3> press_times_;
  std::mutex keys_lock_;          // orders the presses and releases of keys
  platform::EventKeySet held_;    // guarded by keys_lock_: the keys pressed here and not released, by event code
  // Lines a frame's entries would repeat, at most one a second each: the
  // clamped positions (x below, x above, y below, y above) and the latency
  // test's press.
  std::array<LogPace, 4> clamp_paces_;
  LogPace latency_stamp_pace_;
};

}  // namespace Zephorama::GAMESERVER
