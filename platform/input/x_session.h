#pragma once
// What the input side reads of and does on the X display named by DISPLAY:
// the screen size, the pointer position, pointer warps, lock-key lights and
// locks, the keys held down and the server's own key repeat.
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace Zephorama::platform {

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

enum class LockKey { kCapsLock, kNumLock, kScrollLock };

// Keys by input event code (KEY_* of linux/input-event-codes.h). The X
// server numbers a key by its event code plus 8, as the evdev rules that
// Xorg and Xvfb use do.
constexpr int kXKeyCodeOffset = 8;
using EventKeySet = std::bitset<256>;

// The modifiers that Caps, Num and Scroll Lock lock (as the display's
// keymap binds them; a key bound to none has no state to keep), and which
// of them are locked.
struct LockKeyModifiers {
  std::uint8_t keys = 0;
  std::uint8_t locked = 0;
};

// Why the keys held down cannot be read; the numbers are what a log shows.
enum class KeyStateFailure { kNoDisplay = 1, kRequestFailed = 2 };

class XSession {
 public:
  // Nothing when no display can be opened; an empty name is DISPLAY's.
  static std::unique_ptr<XSession> Open(const std::string& display_name = {});
  // Keeps a connection open for the rest of the process: one whose server
  // went away cannot be closed (Xlib would ask the gone server), and one
  // that a request written past Xlib put out of step must not be used.
  static void LeaveOpen(std::unique_ptr<XSession> session);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  ScreenPoint ScreenSize() const;
  std::optional<ScreenPoint> PointerPosition() const;
  void WarpPointer(ScreenPoint point) const;
  std::optional<bool> LockKeyOn(LockKey key) const;
  // The lock keys' modifiers and which are locked; nothing when they cannot
  // be read.
  std::optional<LockKeyModifiers> LockKeyState() const;
  // Locks `state.locked` and unlocks the rest of `state.keys`; false when
  // the server refused.
  bool SetLockKeyState(LockKeyModifiers state) const;
  // The XKB extension's major opcode, for a request written without Xlib
  // (LockKeyState has made XKB usable on this connection).
  std::optional<std::uint8_t> XkbOpcode() const;
  // The keys the server holds down (any client's), by event code; nothing
  // when the server refuses the request.
  std::optional<EventKeySet> KeysDown() const;
  // Whether the server repeats a key held down, for the whole display;
  // nothing when it cannot be read.
  std::optional<bool> AutoRepeat() const;
  // Switches the server's own repeat for the whole display; false when the
  // server refused.
  bool SetAutoRepeat(bool on) const;
  // The connection's socket, for a request written without Xlib.
  int Socket() const;
  // Whether the server has closed the connection (it went away), asked of
  // the socket without Xlib, whose requests on such a connection would end
  // in the process's X I/O error handler.
  bool ServerGone() const;

 private:
  explicit XSession(Display* display) : display_(display) {}
  mutable std::mutex lock_;  // one request sequence at a time on the connection
  Display* display_;         // set at construction; every request on it goes under lock_
};

}  // namespace Zephorama::platform
