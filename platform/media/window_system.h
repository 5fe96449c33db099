#pragma once
// The top-level windows of the desktop as the game-window tracking needs
// them: find a process's window, read where it stands and whether it has a
// frame, move, raise, resize or unframe it, and give it the keyboard focus. Backends: X11 on the
// configured display, and an in-memory table for tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/display_modes.h"

namespace Zephorama::platform {

// A window of the backend; 0 is no window.
using WindowId = std::uint64_t;

// The window's client area: its origin on the screen and its size.
struct WindowPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowPlacement& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
};

enum class WindowChange { kDone, kNoWindow, kFailed };

// The outcome as a log line names it.
inline const char* WindowChangeText(WindowChange change) {
  switch (change) {
    case WindowChange::kDone: return "done";
    case WindowChange::kNoWindow: return "no such window";
    case WindowChange::kFailed: return "refused";
  }
  return "unknown";
}

// Where the keyboard focus is, seen from one window: in it (or a window
// inside it), with no window (keys go nowhere, or to whatever window the
// pointer is over), or in another window.
enum class FocusPlace { kInWindow, kNowhere, kElsewhere };

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The top-most shown top-level window that process `pid` owns.
  virtual std::optional<WindowId> FindProcessWindow(int pid) = 0;
  // True while the window exists, shown or not.
  virtual bool IsWindow(WindowId window) = 0;
  virtual std::optional<WindowPlacement> Placement(WindowId window) = 0;
  // Whether the window asks for a title bar and border; empty when it is gone.
  virtual std::optional<bool> HasFrame(WindowId window) = 0;
  virtual WindowChange RemoveFrame(WindowId window) = 0;
  // Shows the window above every other one with its origin at (x, y), its
  // size kept.
  virtual WindowChange RaiseToTopAt(WindowId window, std::int32_t x, std::int32_t y) = 0;
  virtual WindowChange MoveResize(WindowId window, const WindowPlacement& placement) = 0;
  // Raises the shown window above the others and gives it the keyboard
  // focus (through the window manager where one runs); kFailed for a window
  // that is not shown.
  virtual WindowChange Focus(WindowId window) = 0;
  // Where the keyboard focus is, seen from the window; empty when it cannot
  // be read.
  virtual std::optional<FocusPlace> FocusPlaceOf(WindowId window) = 0;
  // The size of the whole screen; empty when there is no screen.
  virtual std::optional<DisplaySize> ScreenSize() = 0;
  // "x11" or "table".
  virtual std::string BackendName() const = 0;
};

// The windows of the display DISPLAY names, or why there are none.
struct WindowSystemOpening {
  WindowSystemOpening() = default;
  // A backend that opened (a test's table among them).
  template <class Backend>
  WindowSystemOpening(std::unique_ptr<Backend> backend) : windows(std::move(backend)) {}  // NOLINT: implicit

  std::unique_ptr<WindowSystem> windows;
  // Empty when `windows` opened, or when DISPLAY is not set: the agent then
  // has no screen and says so at its start.
  std::string failure;
};

// X11 on the display DISPLAY names; nothing without DISPLAY, and nothing
// with the reason when the display does not open. No stand-in takes its
// place (the in-memory table is for tests).
WindowSystemOpening OpenWindowSystem();

}  // namespace Zephorama::platform
