#include "platform/input/x_session.h"

#include "platform/x11/x11_error_trap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

namespace Zephorama::platform {
namespace {

const char* IndicatorName(LockKey key) {
  switch (key) {
    case LockKey::kCapsLock: return "Caps Lock";
    case LockKey::kNumLock: return "Num Lock";
    case LockKey::kScrollLock: return "Scroll Lock";
  }
  return "";
}

}  // namespace

std::unique_ptr<XSession> XSession::Open(const std::string& display_name) {
  const char* name = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
  if (name == nullptr || *name == '\0') return nullptr;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return nullptr;
  X11ErrorTrap::Watch(display);
  return std::unique_ptr<XSession>(new XSession(display));
}

void XSession::LeaveOpen(std::unique_ptr<XSession> session) {
  if (!session) return;
  // Reachable to the end, so that a leak checker does not count it.
  static std::mutex lock;
  static auto* left_open = new std::vector<std::unique_ptr<XSession>>();
  std::lock_guard<std::mutex> guard(lock);
  left_open->push_back(std::move(session));
}

XSession::~XSession() {
  X11ErrorTrap::Forget(display_);
  XCloseDisplay(display_);
}

ScreenPoint XSession::ScreenSize() const {
  std::lock_guard<std::mutex> guard(lock_);
  const int screen = DefaultScreen(display_);
  return {DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

std::optional<ScreenPoint> XSession::PointerPosition() const {
  std::lock_guard<std::mutex> guard(lock_);
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &window_x, &window_y,
                     &mask)) {
    return std::nullopt;
  }
  return ScreenPoint{root_x, root_y};
}

void XSession::WarpPointer(ScreenPoint point) const {
  std::lock_guard<std::mutex> guard(lock_);
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, point.x, point.y);
  XFlush(display_);
}

std::optional<bool> XSession::LockKeyOn(LockKey key) const {
  std::lock_guard<std::mutex> guard(lock_);
  const Atom indicator = XInternAtom(display_, IndicatorName(key), True);
  if (indicator == None) return std::nullopt;
  Bool on = False;
  if (!XkbGetNamedIndicator(display_, indicator, nullptr, &on, nullptr, nullptr)) return std::nullopt;
  return on == True;
}

std::optional<LockKeyModifiers> XSession::LockKeyState() const {
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || X11ErrorTrap::Take(display_) != Success) {
    return std::nullopt;
  }
  LockKeyModifiers modifiers;
  for (const KeySym key : {XK_Caps_Lock, XK_Num_Lock, XK_Scroll_Lock}) {
    modifiers.keys |= static_cast<std::uint8_t>(XkbKeysymToModifiers(display_, key));
  }
  modifiers.locked = state.locked_mods & modifiers.keys;
  return modifiers;
}

bool XSession::SetLockKeyState(LockKeyModifiers state) const {
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  if (!XkbLockModifiers(display_, XkbUseCoreKbd, state.keys, state.locked & state.keys)) return false;
  XSync(display_, False);
  return X11ErrorTrap::Take(display_) == Success;
}

std::optional<std::uint8_t> XSession::XkbOpcode() const {
  std::lock_guard<std::mutex> guard(lock_);
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display_, &opcode, &event, &error, &major, &minor)) return std::nullopt;
  return static_cast<std::uint8_t>(opcode);
}

std::optional<EventKeySet> XSession::KeysDown() const {
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  if (X11ErrorTrap::Take(display_) != Success) return std::nullopt;
  EventKeySet down;
  for (int key_code = kXKeyCodeOffset; key_code < 256; ++key_code) {
    if ((keys[key_code / 8] & (1 << (key_code % 8))) != 0) down.set(key_code - kXKeyCodeOffset);
  }
  return down;
}

std::optional<bool> XSession::AutoRepeat() const {
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  XKeyboardState state{};
  XGetKeyboardControl(display_, &state);
  if (X11ErrorTrap::Take(display_) != Success) return std::nullopt;
  return state.global_auto_repeat == AutoRepeatModeOn;
}

bool XSession::SetAutoRepeat(bool on) const {
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  XKeyboardControl control{};
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display_, KBAutoRepeatMode, &control);
  XSync(display_, False);
  return X11ErrorTrap::Take(display_) == Success;
}

int XSession::Socket() const { return ::XConnectionNumber(display_); }

bool XSession::ServerGone() const {
  pollfd socket{Socket(), POLLIN | POLLRDHUP, 0};
  if (::poll(&socket, 1, 0) <= 0) return false;
  if ((socket.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) return true;
  char next = 0;
  return ::recv(socket.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace Zephorama::platform
