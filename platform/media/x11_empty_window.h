#pragma once
// An empty top-level window on an X display, on a connection of its own. It
// draws nothing and answers only its close box. One thread opens and runs
// it; any thread may ask it to close.
#include <memory>
#include <string>

#include "platform/private_link.h"

struct _XDisplay;

namespace Zephorama::platform {

class X11EmptyWindow {
 public:
  struct Opened {
    std::unique_ptr<X11EmptyWindow> window;
    std::string failure;  // why there is no window
  };

  // Maps a window titled `title` of width x height pixels on the display
  // named `display_name` (empty: there is no display).
  static Opened Open(const std::string& display_name, const std::string& title, unsigned width, unsigned height);
  // The display named by the environment's DISPLAY; empty when unset.
  static std::string DisplayFromEnvironment();

  ~X11EmptyWindow();
  X11EmptyWindow(const X11EmptyWindow&) = delete;
  X11EmptyWindow& operator=(const X11EmptyWindow&) = delete;

  // Handles the window's events until its close box is used or Close is
  // called. On the thread that opened the window.
  void RunUntilClosed();
  // Ends RunUntilClosed; from any thread.
  void Close() const;
  unsigned long Id() const { return window_; }

 private:
  X11EmptyWindow(_XDisplay* display, unsigned long window, unsigned long delete_atom, WakeDescriptor wake);
  bool HandlePendingEvents();  // false once the window is to close

  _XDisplay* display_;
  unsigned long window_;
  unsigned long delete_atom_;
  WakeDescriptor wake_;
};

}  // namespace Zephorama::platform
