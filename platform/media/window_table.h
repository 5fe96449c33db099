#pragma once
// Windows kept in memory: the backend where no display is configured, and a
// fixture for tests. Windows are listed bottom to top; changes only update
// the table.
#include <mutex>
#include <vector>

#include "platform/media/window_system.h"

namespace Zephorama::platform {

class WindowTable : public WindowSystem {
 public:
  struct Window {
    WindowId id = 0;
    int pid = 0;
    WindowPlacement placement;
    bool framed = false;
    bool shown = true;
    bool above = false;  // kept above the other windows
  };

  // `screen` empty: no screen.
  explicit WindowTable(std::optional<DisplaySize> screen = DisplaySize{1920, 1080});

  // Opens a window on top of the others; its id.
  WindowId OpenWindow(int pid, const WindowPlacement& placement, bool framed, bool shown = true);
  void CloseWindow(WindowId window);
  std::optional<Window> Find(WindowId window) const;
  // Changes asked of existing windows so far.
  int ChangeCount() const;

  std::optional<WindowId> FindProcessWindow(int pid) override;
  bool IsWindow(WindowId window) override;
  std::optional<WindowPlacement> Placement(WindowId window) override;
  std::optional<bool> HasFrame(WindowId window) override;
  WindowChange RemoveFrame(WindowId window) override;
  WindowChange RaiseToTopAt(WindowId window, std::int32_t x, std::int32_t y) override;
  WindowChange MoveResize(WindowId window, const WindowPlacement& placement) override;
  WindowChange Focus(WindowId window) override;
  std::optional<FocusPlace> FocusPlaceOf(WindowId window) override;
  // The window with the keyboard focus (0: none); a test moves it elsewhere.
  WindowId Focused() const;
  void SetFocused(WindowId window);
  std::optional<DisplaySize> ScreenSize() override;
  std::string BackendName() const override { return "table"; }

 private:
  Window* Locate(WindowId window);
  // Applies `change` to the window under the lock.
  template <class Change>
  WindowChange Apply(WindowId window, Change change);

  mutable std::mutex lock_;
  std::optional<DisplaySize> screen_;  // guarded by lock_
  std::vector<Window> windows_;        // guarded by lock_; bottom to top
  WindowId next_id_ = 1;               // guarded by lock_
  int change_count_ = 0;               // guarded by lock_
  WindowId focused_ = 0;               // guarded by lock_
};

}  // namespace Zephorama::platform
