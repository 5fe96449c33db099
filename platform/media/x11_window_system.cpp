#include "platform/media/x11_window_system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "platform/x11/x11_error_trap.h"

namespace Zephorama::platform {

namespace {

// The Motif hints are five longs; bit 1 of the first says that the third,
// the decorations, is given (0: no title bar, no border).
constexpr unsigned long kMotifDecorationsGiven = 1UL << 1;
constexpr int kMotifHintsLongs = 5;
constexpr long kNetWmStateAdd = 1;
constexpr long kSourceIsApplication = 1;
constexpr long kSourceIsUser = 2;  // a pager or the user: focus-stealing rules do not hold it back
constexpr int kMaxFocusDepth = 64;
constexpr long kMaxListedWindows = 65536;

// The 32-bit items of a property (Xlib hands them as longs); empty when it
// is missing or of another format.
std::vector<unsigned long> LongProperty(Display* display, Window window, Atom property, long max_items) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, property, 0, max_items, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success) {
    return values;
  }
  if (data != nullptr && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

std::optional<int> ClientProcess(Display* display, Window window) {
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<int> pid;
  for (long i = 0; i < count; ++i) {
    const pid_t value = XResGetClientPid(&values[i]);
    if (value > 0) pid = static_cast<int>(value);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

bool ServerKnowsClientProcesses(Display* display) {
  // The resource extension's library makes its one record for the process at
  // its first call without a lock: two connections opened at once on two
  // threads would each make one and lose the other.
  static std::mutex first_calls;
  std::lock_guard<std::mutex> guard(first_calls);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return false;
  if (!XResQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 2);  // client ids came with 1.2
}

}  // namespace

struct X11WindowSystem::Atoms {
  explicit Atoms(Display* display)
      : net_wm_pid(XInternAtom(display, "_NET_WM_PID", False)),
        motif_hints(XInternAtom(display, "_MOTIF_WM_HINTS", False)),
        net_wm_state(XInternAtom(display, "_NET_WM_STATE", False)),
        net_wm_state_above(XInternAtom(display, "_NET_WM_STATE_ABOVE", False)),
        client_list_stacking(XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False)),
        net_active_window(XInternAtom(display, "_NET_ACTIVE_WINDOW", False)) {}
  Atom net_wm_pid;
  Atom motif_hints;
  Atom net_wm_state;
  Atom net_wm_state_above;
  Atom client_list_stacking;
  Atom net_active_window;
};

std::unique_ptr<X11WindowSystem> X11WindowSystem::Open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return nullptr;
  X11ErrorTrap::Watch(display);
  return std::unique_ptr<X11WindowSystem>(new X11WindowSystem(display, ServerKnowsClientProcesses(display)));
}

X11WindowSystem::X11WindowSystem(_XDisplay* display, bool knows_client_pids)
    : display_(display), knows_client_pids_(knows_client_pids), atoms_(std::make_unique<Atoms>(display)) {}

// The trap's entry goes first: once closed, the connection's address may be
// taken by another connection at once, whose entry must stay.
X11WindowSystem::~X11WindowSystem() {
  X11ErrorTrap::Forget(display_);
  XCloseDisplay(display_);
}

bool X11WindowSystem::Exists(unsigned long window) {
  XWindowAttributes attributes;
  return window != None && XGetWindowAttributes(display_, window, &attributes) != 0;
}

WindowChange X11WindowSystem::Finish() {
  XSync(display_, False);
  switch (X11ErrorTrap::Take(display_)) {
    case Success: return WindowChange::kDone;
    case BadWindow: return WindowChange::kNoWindow;
    default: return WindowChange::kFailed;
  }
}

bool X11WindowSystem::OwnedBy(unsigned long window, int pid) {
  const std::vector<unsigned long> wm_pid = LongProperty(display_, window, atoms_->net_wm_pid, 1);
  if (!wm_pid.empty()) return static_cast<long>(wm_pid.front()) == pid;
  if (!knows_client_pids_) return false;
  return ClientProcess(display_, window) == pid;
}

// The clients a window manager lists, else the root's children; both
// bottom to top.
std::optional<WindowId> X11WindowSystem::FindProcessWindow(int pid) {
  if (pid <= 0) return std::nullopt;
  std::lock_guard<std::mutex> guard(lock_);
  const Window root = DefaultRootWindow(display_);
  std::vector<unsigned long> windows = LongProperty(display_, root, atoms_->client_list_stacking, kMaxListedWindows);
  if (windows.empty()) {
    Window root_return = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, root, &root_return, &parent, &children, &count) == 0) return std::nullopt;
    windows.assign(children, children + count);
    if (children != nullptr) XFree(children);
  }
  for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, *window, &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) continue;
    if (OwnedBy(*window, pid)) return WindowId{*window};
  }
  X11ErrorTrap::Take(display_);  // windows that went while they were looked at
  return std::nullopt;
}

bool X11WindowSystem::IsWindow(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool exists = Exists(window);
  X11ErrorTrap::Take(display_);
  return exists;
}

std::optional<WindowPlacement> X11WindowSystem::Placement(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  XWindowAttributes attributes;
  int x = 0;
  int y = 0;
  Window child = None;
  if (window == None || XGetWindowAttributes(display_, window, &attributes) == 0 ||
      !XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) {
    X11ErrorTrap::Take(display_);
    return std::nullopt;
  }
  return WindowPlacement{x, y, static_cast<std::uint32_t>(attributes.width),
                         static_cast<std::uint32_t>(attributes.height)};
}

std::optional<bool> X11WindowSystem::HasFrame(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!Exists(window)) {
    X11ErrorTrap::Take(display_);
    return std::nullopt;
  }
  const std::vector<unsigned long> hints = LongProperty(display_, window, atoms_->motif_hints, kMotifHintsLongs);
  const bool refused = hints.size() >= 3 && (hints[0] & kMotifDecorationsGiven) != 0 && hints[2] == 0;
  return !refused;
}

WindowChange X11WindowSystem::RemoveFrame(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  if (!Exists(window)) return WindowChange::kNoWindow;
  long hints[kMotifHintsLongs] = {static_cast<long>(kMotifDecorationsGiven), 0, 0, 0, 0};
  XChangeProperty(display_, window, atoms_->motif_hints, atoms_->motif_hints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), kMotifHintsLongs);
  return Finish();
}

WindowChange X11WindowSystem::RaiseToTopAt(WindowId window, std::int32_t x, std::int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  if (!Exists(window)) return WindowChange::kNoWindow;
  const Window root = DefaultRootWindow(display_);
  XMapWindow(display_, window);
  // Asks a window manager, where one runs, to keep the window above others.
  XEvent above{};
  above.xclient.type = ClientMessage;
  above.xclient.window = window;
  above.xclient.message_type = atoms_->net_wm_state;
  above.xclient.format = 32;
  above.xclient.data.l[0] = kNetWmStateAdd;
  above.xclient.data.l[1] = static_cast<long>(atoms_->net_wm_state_above);
  above.xclient.data.l[3] = kSourceIsApplication;
  XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &above);
  XRaiseWindow(display_, window);
  XMoveWindow(display_, window, x, y);
  return Finish();
}

WindowChange X11WindowSystem::MoveResize(WindowId window, const WindowPlacement& placement) {
  if (placement.width == 0 || placement.height == 0) return WindowChange::kFailed;  // X has no empty windows
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  if (!Exists(window)) return WindowChange::kNoWindow;
  XMoveResizeWindow(display_, window, placement.x, placement.y, placement.width, placement.height);
  return Finish();
}

WindowChange X11WindowSystem::Focus(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  XWindowAttributes attributes;
  if (window == None || XGetWindowAttributes(display_, window, &attributes) == 0) {
    X11ErrorTrap::Take(display_);
    return WindowChange::kNoWindow;
  }
  if (attributes.map_state != IsViewable) return WindowChange::kFailed;  // the server refuses focus to it
  // A window manager, where one runs, is asked to activate the window as a
  // user's choice would.
  XEvent activate{};
  activate.xclient.type = ClientMessage;
  activate.xclient.window = window;
  activate.xclient.message_type = atoms_->net_active_window;
  activate.xclient.format = 32;
  activate.xclient.data.l[0] = kSourceIsUser;
  activate.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &activate);
  XRaiseWindow(display_, window);
  // Where the window goes, the focus goes back to the window under the
  // pointer rather than to no window at all.
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  return Finish();
}

std::optional<FocusPlace> X11WindowSystem::FocusPlaceOf(WindowId window) {
  std::lock_guard<std::mutex> guard(lock_);
  X11ErrorTrap::Take(display_);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  const Window root = DefaultRootWindow(display_);
  if (focus == None || focus == PointerRoot || focus == root) return FocusPlace::kNowhere;
  // The focus may be on a window inside the given one: walk up to the root.
  for (int depth = 0; depth < kMaxFocusDepth && focus != None && focus != root; ++depth) {
    if (focus == window) return FocusPlace::kInWindow;
    Window root_return = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, focus, &root_return, &parent, &children, &count) == 0) {
      X11ErrorTrap::Take(display_);
      return std::nullopt;  // the focused window went while it was looked at
    }
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  return FocusPlace::kElsewhere;
}

// Read from the server: Xlib's own screen record misses later resizes.
std::optional<DisplaySize> X11WindowSystem::ScreenSize() {
  std::lock_guard<std::mutex> guard(lock_);
  Window root = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (XGetGeometry(display_, DefaultRootWindow(display_), &root, &x, &y, &width, &height, &border, &depth) == 0) {
    return std::nullopt;
  }
  return DisplaySize{width, height};
}

WindowSystemOpening OpenWindowSystem() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return {};
  if (std::unique_ptr<X11WindowSystem> x = X11WindowSystem::Open(name)) return x;
  WindowSystemOpening none;
  none.failure = std::string("the X display ") + name + " does not open";
  return none;
}

}  // namespace Zephorama::platform
