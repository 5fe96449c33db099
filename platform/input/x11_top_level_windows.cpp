/*
 * Finds windows on an X display by class and title, and tells whether a window found earlier still
 * exists. Find walks the root's children and one level below each, testing them with Matches.
 * Windows can vanish at any moment, so both calls finish with XSync, which brings in outstanding
 * errors before the error trap is read. Each holds lock_ from its first request to that point.
 */
#include "platform/input/x11_top_level_windows.h"
#include "platform/x11/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <vector>

namespace Zephorama::platform {

namespace {

Display* AsDisplay(void* display) { return static_cast<Display*>(display); }

// XQueryTree lists children bottom first, which gives Find its order. A failed query and a window
// without children both yield an empty vector, so callers simply loop over nothing.
std::vector<Window> Children(Display* display, Window parent) {
  Window root = 0, up = 0;
  Window* list = nullptr;
  unsigned count = 0;
  std::vector<Window> children;
  if (XQueryTree(display, parent, &root, &up, &list, &count) != 0 && list != nullptr) {
    children.assign(list, list + count);
  }
  if (list != nullptr) XFree(list);
  return children;
}

class NoTopLevelWindows : public TopLevelWindows {
 public:
  std::optional<std::uint64_t> Find(const std::string&, const std::string&) override { return std::nullopt; }
  bool Exists(std::uint64_t) override { return false; }
};

}  // namespace

std::unique_ptr<X11TopLevelWindows> X11TopLevelWindows::Open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display == nullptr) return nullptr;
  X11ErrorTrap::Watch(display);
  return std::unique_ptr<X11TopLevelWindows>(new X11TopLevelWindows(display));
}

X11TopLevelWindows::~X11TopLevelWindows() {
  // The trap has to let go of the display before XCloseDisplay frees it.
  X11ErrorTrap::Forget(AsDisplay(display_));
  XCloseDisplay(AsDisplay(display_));
}

bool X11TopLevelWindows::Matches(unsigned long window, const std::string& window_class, const std::string& title) {
  Display* display = AsDisplay(display_);
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;  // not a client window
  // Either half of WM_CLASS may match, exactly and with case: a window with the pair "xterm",
  // "XTerm" is found by both.
  const bool class_ok = window_class.empty() || (hint.res_name != nullptr && window_class == hint.res_name) ||
                        (hint.res_class != nullptr && window_class == hint.res_class);
  // XGetClassHint allocates both strings, so they are freed before any return below.
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  if (!class_ok) return false;
  if (title.empty()) return true;
  char* name = nullptr;
  // A window without WM_NAME has no title to compare and matches only when the title is empty.
  const bool title_ok = XFetchName(display, window, &name) != 0 && name != nullptr && title == name;
  if (name != nullptr) XFree(name);
  return title_ok;
}

std::optional<std::uint64_t> X11TopLevelWindows::Find(const std::string& window_class, const std::string& title) {
  std::lock_guard<std::mutex> guard(lock_);
  Display* display = AsDisplay(display_);
  std::optional<std::uint64_t> found;
  for (Window top : Children(display, DefaultRootWindow(display))) {
    if (Matches(top, window_class, title)) {
      found = top;
      break;
    }
    // A frame's clients are searched before the next top-level window, so a client in a lower
    // frame wins over a match further up the stack.
    for (Window client : Children(display, top)) {
      if (Matches(client, window_class, title)) {
        found = client;
        break;
      }
    }
    if (found) break;
  }
  XSync(display, False);
  X11ErrorTrap::Take(display);  // a window that vanished while it was looked at
  return found;
}

bool X11TopLevelWindows::Exists(std::uint64_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  Display* display = AsDisplay(display_);
  XWindowAttributes attributes{};
  const bool exists = XGetWindowAttributes(display, static_cast<Window>(window), &attributes) != 0;
  XSync(display, False);
  // Take stands first so that it runs even when the attributes could not be read. A window counts
  // as existing only if the query succeeded and no error was trapped.
  return X11ErrorTrap::Take(display) == 0 && exists;
}

std::unique_ptr<TopLevelWindows> OpenTopLevelWindows() {
  if (std::getenv("DISPLAY") != nullptr) {
    // If the display cannot be opened, control falls through to the object that finds nothing, so
    // the result is never null.
    if (std::unique_ptr<X11TopLevelWindows> x11 = X11TopLevelWindows::Open()) return x11;
  }
  return std::make_unique<NoTopLevelWindows>();
}

}  // namespace Zephorama::platform
