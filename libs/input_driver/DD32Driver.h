#pragma once
// The keyboard and mouse injection library: its file name, the names and
// signatures of its entry points, and the codes they take. The agent loads
// it at run time by absolute path; the library injects through XTest on the
// X display named by DISPLAY, or, without a display, through uinput devices
// where /dev/uinput can be written. Where neither works it injects nothing
// and its initialising call says so.

namespace dd32 {

inline constexpr const char* kLibraryName = "DD32.so";

// Entry points, in the order the agent resolves them.
inline constexpr const char* kButtonExport = "DD_btn";
inline constexpr const char* kWheelExport = "DD_whl";
inline constexpr const char* kKeyExport = "DD_key";
inline constexpr const char* kMoveExport = "DD_mov";
inline constexpr const char* kTextExport = "DD_str";
inline constexpr const char* kToCodeExport = "DD_todc";
inline constexpr const char* kMoveRelativeExport = "DD_movR";

using ButtonFn = int (*)(int code);
using WheelFn = int (*)(int direction);
using KeyFn = int (*)(int key_code, int state);
using MoveFn = int (*)(int x, int y);
using TextFn = int (*)(const char* text);
using ToCodeFn = int (*)(int virtual_key);
using MoveRelativeFn = int (*)(int dx, int dy);

// DD_btn codes. 0 (re)opens the injection backend for the current
// environment; the agent makes that call once after loading. It returns
// kInjecting, or kNoInjection when no backend could be opened (every later
// call is then refused).
inline constexpr int kButtonInitialise = 0;
inline constexpr int kInjecting = 1;
inline constexpr int kNoInjection = -1;
inline constexpr int kLeftDown = 1;
inline constexpr int kLeftUp = 2;
inline constexpr int kRightDown = 4;
inline constexpr int kRightUp = 8;
inline constexpr int kMiddleDown = 16;
inline constexpr int kMiddleUp = 32;

// DD_whl directions.
inline constexpr int kWheelForward = 1;
inline constexpr int kWheelBackward = 2;

// DD_key states.
inline constexpr int kKeyPress = 1;
inline constexpr int kKeyRelease = 2;

// Key codes are Linux input event codes (KEY_*), as DD_todc returns them,
// except these fixed codes of the left and right modifier keys.
inline constexpr int kLeftShift = 500;
inline constexpr int kRightShift = 511;
inline constexpr int kLeftControl = 600;
inline constexpr int kRightControl = 607;
inline constexpr int kLeftAlt = 602;
inline constexpr int kRightAlt = 604;

// The input event code each fixed modifier code stands for.
struct FixedKeyCode {
  int code;
  int event_code;
};
inline constexpr FixedKeyCode kFixedKeyCodes[] = {
    {kLeftShift, 42}, {kRightShift, 54}, {kLeftControl, 29}, {kRightControl, 97}, {kLeftAlt, 56}, {kRightAlt, 100},
};

// The input event code of a DD_key code: a fixed modifier code's key, any
// other code itself.
constexpr int EventCodeOfLibraryCode(int key_code) {
  for (const FixedKeyCode& fixed : kFixedKeyCodes) {
    if (fixed.code == key_code) return fixed.event_code;
  }
  return key_code;
}

// Input event codes of the modifier keys (Shift, Ctrl, Alt and Meta, left
// and right) and the lock keys (Caps, Num, Scroll): the X server does not
// repeat a modifier it holds down, and a lock key pressed again would
// toggle again.
inline constexpr int kNonRepeatingKeys[] = {42, 54, 29, 97, 56, 100, 125, 126, 58, 69, 70};

// The backend in use ("xtest", "uinput"), or, when there is none, "none: "
// and why. Optional for the agent, which logs it at the proxy's set-up.
inline constexpr const char* kBackendExport = "DD_backend";
using BackendFn = const char* (*)();

}  // namespace dd32
