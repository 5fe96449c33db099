/*
 * Keeps windows in a vector ordered bottom to top and answers the window calls from it, with no
 * display involved. Raising a window erases its entry and appends it again, so the last entry is
 * the top-most. The methods that read or change the table take one mutex that is not recursive:
 * Locate leaves the locking to its caller, while Apply does it itself. Changes made to existing
 * windows are counted; opening, closing and SetFocused are not.
 */
#include "platform/media/window_table.h"

#include <algorithm>

namespace Zephorama::platform {

WindowTable::WindowTable(std::optional<DisplaySize> screen) : screen_(screen) {}

// Ids count up from 1 and are not reused, so 0 stays free to mean no window and an old id cannot
// match a later window.
WindowId WindowTable::OpenWindow(int pid, const WindowPlacement& placement, bool framed, bool shown) {
  std::lock_guard<std::mutex> guard(lock_);
  windows_.push_back(Window{next_id_, pid, placement, framed, shown, false});
  return next_id_++;
}

// An unknown id removes nothing. focused_ may go on naming the closed window, which FocusPlaceOf
// allows for.
void WindowTable::CloseWindow(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == window; }),
                 windows_.end());
}

std::optional<WindowTable::Window> WindowTable::Find(WindowId window) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Window& w : windows_) {
    if (w.id == window) return w;
  }
  return std::nullopt;
}

int WindowTable::ChangeCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return change_count_;
}

// Expects lock_ to be held; the pointer is good only until the vector next gains or loses an
// entry.
WindowTable::Window* WindowTable::Locate(WindowId window) {
  for (Window& w : windows_) {
    if (w.id == window) return &w;
  }
  return nullptr;
}

template <class Change>
WindowChange WindowTable::Apply(WindowId window, Change change) {
  std::lock_guard<std::mutex> guard(lock_);
  Window* found = Locate(window);
  if (found == nullptr) return WindowChange::kNoWindow;
  ++change_count_;
  // Runs with lock_ held, so a change must not call back into a method that locks.
  change(*found);
  return WindowChange::kDone;
}

std::optional<WindowId> WindowTable::FindProcessWindow(int pid) {
  std::lock_guard<std::mutex> guard(lock_);
  // Walks from the top down, so of several shown windows of one process the upper one wins.
  for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) {
    if (w->pid == pid && w->shown) return w->id;
  }
  return std::nullopt;
}

bool WindowTable::IsWindow(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  return Locate(window) != nullptr;
}

std::optional<WindowPlacement> WindowTable::Placement(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  const Window* found = Locate(window);
  if (found == nullptr) return std::nullopt;
  return found->placement;
}

std::optional<bool> WindowTable::HasFrame(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  const Window* found = Locate(window);
  if (found == nullptr) return std::nullopt;
  return found->framed;
}

WindowChange WindowTable::RemoveFrame(WindowId window) {
  return Apply(window, [](Window& w) { w.framed = false; });
}

WindowChange WindowTable::RaiseToTopAt(WindowId window, std::int32_t x, std::int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == window; });
  if (found == windows_.end()) return WindowChange::kNoWindow;
  ++change_count_;
  // Copied first, because the erase below invalidates `found`.
  Window moved = *found;
  moved.placement.x = x;
  moved.placement.y = y;
  moved.shown = true;
  moved.above = true;
  windows_.erase(found);
  windows_.push_back(moved);
  return WindowChange::kDone;
}

WindowChange WindowTable::MoveResize(WindowId window, const WindowPlacement& placement) {
  return Apply(window, [&](Window& w) { w.placement = placement; });
}

WindowChange WindowTable::Focus(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == window; });
  if (found == windows_.end()) return WindowChange::kNoWindow;
  // A hidden window is refused before the count, the order or the focus changes.
  if (!found->shown) return WindowChange::kFailed;
  ++change_count_;
  const Window raised = *found;
  windows_.erase(found);
  windows_.push_back(raised);
  focused_ = window;
  return WindowChange::kDone;
}

std::optional<FocusPlace> WindowTable::FocusPlaceOf(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  // A focused window that has since closed counts as no focus. With window 2 focused, asking from
  // 2 gives kInWindow and asking from 1 gives kElsewhere.
  if (focused_ == 0 || Locate(focused_) == nullptr) return FocusPlace::kNowhere;
  return focused_ == window ? FocusPlace::kInWindow : FocusPlace::kElsewhere;
}

WindowId WindowTable::Focused() const {
  std::lock_guard<std::mutex> guard(lock_);
  return focused_;
}

void WindowTable::SetFocused(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  focused_ = window;
}

std::optional<DisplaySize> WindowTable::ScreenSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return screen_;
}

}  // namespace Zephorama::platform
