/*
 * Sends each action as XTest requests on one Xlib connection, which Open creates and the
 * destructor closes. Library button codes become X button numbers, a wheel step becomes a click of
 * button 4 or 5, and key codes pass through the key table before the X offset is added. Xlib
 * buffers requests, so each action ends with a flush; without it an event could wait until later
 * traffic.
 */
#include "libs/input_driver/XTestBackend.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "libs/input_driver/DD32Driver.h"
#include "libs/input_driver/KeyCodeTable.h"

namespace dd32 {
namespace {

// The X server's key codes are the input event codes shifted by 8 (the XKB
// evdev rules that Xorg and Xvfb use).
constexpr int kXKeyCodeOffset = 8;
// With the offset of 8, the highest event code that fits is 247; the key table also passes 248 to
// 255, which Key drops.
constexpr int kMaxXKeyCode = 255;
constexpr unsigned kLeftButton = 1;
constexpr unsigned kMiddleButton = 2;
constexpr unsigned kRightButton = 3;
// X has no wheel event in its core protocol: a wheel step is a press and release of button 4 (up)
// or 5 (down).
constexpr unsigned kWheelUpButton = 4;
constexpr unsigned kWheelDownButton = 5;

}  // namespace

// A null name makes Xlib read DISPLAY. Until the backend exists nothing else owns the connection,
// so the failure path must close it itself.
std::unique_ptr<XTestBackend> XTestBackend::Open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::unique_ptr<XTestBackend>(new XTestBackend(display));
}

XTestBackend::~XTestBackend() { XCloseDisplay(display_); }

void XTestBackend::Button(int code) {
  switch (code) {
    case kLeftDown: XTestFakeButtonEvent(display_, kLeftButton, True, CurrentTime); break;
    case kLeftUp: XTestFakeButtonEvent(display_, kLeftButton, False, CurrentTime); break;
    case kRightDown: XTestFakeButtonEvent(display_, kRightButton, True, CurrentTime); break;
    case kRightUp: XTestFakeButtonEvent(display_, kRightButton, False, CurrentTime); break;
    case kMiddleDown: XTestFakeButtonEvent(display_, kMiddleButton, True, CurrentTime); break;
    case kMiddleUp: XTestFakeButtonEvent(display_, kMiddleButton, False, CurrentTime); break;
    default: return;
  }
  XFlush(display_);
}

// Press and release go out together, since a wheel button left down would not count as a finished
// step.
void XTestBackend::Click(unsigned button) {
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XFlush(display_);
}

void XTestBackend::Wheel(int direction) {
  if (direction == kWheelForward) Click(kWheelUpButton);
  if (direction == kWheelBackward) Click(kWheelDownButton);
}

void XTestBackend::Key(int key_code, bool press) {
  const std::optional<int> event_code = EventCodeOfKeyCode(key_code);
  // A key code the server cannot have would raise an X error, which ends
  // the process under Xlib's default handler.
  if (!event_code || *event_code + kXKeyCodeOffset > kMaxXKeyCode) return;
  // KEY_A (30) is sent as 38; the fixed code 500 first becomes 42 and is sent as 50.
  XTestFakeKeyEvent(display_, static_cast<unsigned>(*event_code + kXKeyCodeOffset), press ? True : False,
                    CurrentTime);
  XFlush(display_);
}

// Coordinates are pixels on the connection's default screen, counted from its top left corner.
void XTestBackend::MoveTo(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XFlush(display_);
}

void XTestBackend::MoveBy(int dx, int dy) {
  XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
  XFlush(display_);
}

}  // namespace dd32
