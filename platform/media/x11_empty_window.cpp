/*
 * Opens a black window on its own X connection and blocks in an event loop until the window is to
 * go. The loop waits on two descriptors, the X connection and a wake-up descriptor, so Close can
 * end it from another thread without touching Xlib. Open returns either a window or the reason
 * there is none.
 */
#include "platform/media/x11_empty_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>

#include "platform/x11/x11_error_trap.h"

namespace Zephorama::platform {

X11EmptyWindow::Opened X11EmptyWindow::Open(const std::string& display_name, const std::string& title,
                                            unsigned width, unsigned height) {
  Opened opened;
  if (display_name.empty()) {
    opened.failure = "DISPLAY is not set";
    return opened;
  }
  // Made before the display is opened, so that a failure here leaves no connection to close.
  std::optional<WakeDescriptor> wake = WakeDescriptor::Create();
  if (!wake) {
    opened.failure = "no wake-up descriptor";
    return opened;
  }
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    opened.failure = "cannot open display " + display_name;
    return opened;
  }
  X11ErrorTrap::Watch(display);
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                            BlackPixel(display, screen), BlackPixel(display, screen));
  XStoreName(display, window, title.c_str());
  // With this protocol registered, a window manager sends a message when the close box is used
  // instead of cutting the connection.
  Atom delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_atom, 1);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  XSync(display, False);
  // X errors arrive late; the XSync above makes the server answer all requests so far, so a
  // refused window shows up here.
  if (const int error = X11ErrorTrap::Take(display)) {
    X11ErrorTrap::Forget(display);
    XCloseDisplay(display);
    opened.failure = "the X server refused the window (error " + std::to_string(error) + ")";
    return opened;
  }
  opened.window.reset(new X11EmptyWindow(display, window, delete_atom, std::move(*wake)));
  return opened;
}

std::string X11EmptyWindow::DisplayFromEnvironment() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

X11EmptyWindow::X11EmptyWindow(_XDisplay* display, unsigned long window, unsigned long delete_atom,
                               WakeDescriptor wake)
    : display_(display), window_(window), delete_atom_(delete_atom), wake_(std::move(wake)) {}

X11EmptyWindow::~X11EmptyWindow() {
  XDestroyWindow(display_, window_);
  // Lets errors of the destroy, such as for a window already gone, arrive while the trap still
  // watches this display.
  XSync(display_, False);
  X11ErrorTrap::Forget(display_);
  XCloseDisplay(display_);
}

void X11EmptyWindow::RunUntilClosed() {
  for (;;) {
    // Handled before each wait: Xlib may already have read events into its own queue, and poll
    // would not wake for those.
    if (!HandlePendingEvents()) return;
    pollfd ready[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_.Descriptor(), POLLIN, 0}};
    const int polled = ::poll(ready, 2, -1);
    // A signal that interrupts the wait is no reason to stop; the loop goes round again.
    if (polled < 0 && errno != EINTR) return;
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & (POLLERR | POLLHUP)) != 0) return;  // the server went away
  }
}

void X11EmptyWindow::Close() const { wake_.Set(); }

bool X11EmptyWindow::HandlePendingEvents() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // The first data item of the message names the protocol; other messages are dropped.
    if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_atom_) return false;
    if (event.type == DestroyNotify && event.xdestroywindow.window == window_) return false;
  }
  return true;
}

}  // namespace Zephorama::platform
