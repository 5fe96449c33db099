#pragma once
// The top-level windows of an X display. A window belongs to a process when
// its _NET_WM_PID says so or, without that property, when the server's
// X-Resource extension names the process of the client that made it. The
// frame is asked for or refused through the Motif window-manager hints and
// "above" through the EWMH state and the focus through the EWMH active
// window, so that a window manager, where one runs, honours them; without
// one the server applies moves, stacking and focus at once.
#include <memory>
#include <mutex>

#include "platform/media/window_system.h"

struct _XDisplay;

namespace Zephorama::platform {

class X11WindowSystem : public WindowSystem {
 public:
  // Empty when the display cannot be opened.
  static std::unique_ptr<X11WindowSystem> Open(const std::string& display_name);
  ~X11WindowSystem() override;

  X11WindowSystem(const X11WindowSystem&) = delete;
  X11WindowSystem& operator=(const X11WindowSystem&) = delete;

  std::optional<WindowId> FindProcessWindow(int pid) override;
  bool IsWindow(WindowId window) override;
  std::optional<WindowPlacement> Placement(WindowId window) override;
  std::optional<bool> HasFrame(WindowId window) override;
  WindowChange RemoveFrame(WindowId window) override;
  WindowChange RaiseToTopAt(WindowId window, std::int32_t x, std::int32_t y) override;
  WindowChange MoveResize(WindowId window, const WindowPlacement& placement) override;
  WindowChange Focus(WindowId window) override;
  std::optional<FocusPlace> FocusPlaceOf(WindowId window) override;
  std::optional<DisplaySize> ScreenSize() override;
  std::string BackendName() const override { return "x11"; }

  // Whether the server can name a window's client process.
  bool KnowsClientProcesses() const { return knows_client_pids_; }

 private:
  struct Atoms;
  X11WindowSystem(_XDisplay* display, bool knows_client_pids);

  bool OwnedBy(unsigned long window, int pid);
  bool Exists(unsigned long window);
  // Waits for the server to carry out the requests sent since the last
  // check; how they went.
  WindowChange Finish();

  std::mutex lock_;  // one request sequence at a time on the connection
  _XDisplay* display_;            // set at construction; every request on it goes under lock_
  bool knows_client_pids_;        // set at construction
  std::unique_ptr<Atoms> atoms_;  // set at construction
};

}  // namespace Zephorama::platform
