#include "platform/input/x_session.h"

#include "platform/x11/x11_error_trap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdlib>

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

std::unique_ptr<XSession> XSession::Open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return nullptr;
  X11ErrorTrap::Watch(display);
  return std::unique_ptr<XSession>(new XSession(display));
}

XSession::~XSession() {
  X11ErrorTrap::Forget(display_);
  XCloseDisplay(display_);
}

ScreenPoint XSession::ScreenSize() const {
  const int screen = DefaultScreen(display_);
  return {DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

std::optional<ScreenPoint> XSession::PointerPosition() const {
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
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, point.x, point.y);
  XFlush(display_);
}

std::optional<bool> XSession::LockKeyOn(LockKey key) const {
  const Atom indicator = XInternAtom(display_, IndicatorName(key), True);
  if (indicator == None) return std::nullopt;
  Bool on = False;
  if (!XkbGetNamedIndicator(display_, indicator, nullptr, &on, nullptr, nullptr)) return std::nullopt;
  return on == True;
}

}  // namespace Zephorama::platform
