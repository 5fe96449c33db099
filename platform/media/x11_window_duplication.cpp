/*
 * Turns one window's composite pixmap into frames over an X connection of its own. Open redirects
 * the window and binds its pixmap and image; each acquire then polls TakeChanges, which drains the
 * event queue into flags and acts on them: lost, unmapped, rebind, or a frame. Many requests get
 * no reply, so their errors are found by a sync and a look at the error trap. When Open fails
 * midway, the Connection's destructor undoes what was set up.
 */
#include "platform/media/x11_window_duplication.h"

#include "platform/media/x11_frame_changes.h"
#include "platform/media/x11_shm_capture.h"
#include "platform/x11/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <utility>

namespace Zephorama::platform {

namespace {

// Naming a window's pixmap came with Composite 0.2: 0.1 is refused, 0.4 and 1.0 pass.
bool HasComposite(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XCompositeQueryExtension(display, &event_base, &error_base)) return false;
  return XCompositeQueryVersion(display, &major, &minor) && !(major == 0 && minor < 2);
}

}  // namespace

struct X11WindowDuplication::Connection {
  Display* display = nullptr;
  Window root = 0;
  Window window = 0;
  int border = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool redirected = false;
  Pixmap pixmap = 0;
  std::optional<X11ShmCapture> capture;
  Damage damage = 0;
  X11FrameChanges changes;
  bool destroyed = false;
  bool mapped = true;
  bool rebind = false;

  void ReleaseImage() {
    if (pixmap != 0) XFreePixmap(display, pixmap);
    pixmap = 0;
    capture->ReleaseImage();
  }

  // Names the window's current pixmap and makes an image of its size.
  bool Bind() {
    // The pixmap named before keeps the old size and contents, so it goes first. Older errors are
    // then taken, so that the check at the end is about this bind.
    ReleaseImage();
    X11ErrorTrap::Take(display);
    pixmap = XCompositeNameWindowPixmap(display, window);
    if (capture->CreateImage(width, height) != X11ShmCapture::ImageSetUp::kReady) return false;
    XSync(display, False);
    return X11ErrorTrap::Take(display) == 0;
  }

  ~Connection() {
    if (display == nullptr) return;
    // Requests about a window that is gone fail; the trap takes the errors.
    if (damage != 0 && !destroyed) XDamageDestroy(display, damage);
    if (redirected && !destroyed) XCompositeUnredirectWindow(display, window, CompositeRedirectAutomatic);
    ReleaseImage();
    // The capture uses this display, so it ends before the close; so does the trap's entry, as a
    // new connection may get the same address.
    capture.reset();
    X11ErrorTrap::Forget(display);
    XCloseDisplay(display);
  }
};

std::unique_ptr<X11WindowDuplication> X11WindowDuplication::Open(const std::string& display_name, WindowId window) {
  if (window == 0) return nullptr;
  auto x = std::make_unique<Connection>();
  x->display = XOpenDisplay(display_name.c_str());
  if (x->display == nullptr) return nullptr;
  Display* display = x->display;
  X11ErrorTrap::Watch(display);
  X11ShmCapture& capture = x->capture.emplace(display);
  if (!HasComposite(display) || capture.QueryExtensions()) return nullptr;
  x->root = DefaultRootWindow(display);
  x->window = static_cast<Window>(window);
  const std::optional<X11ShmCapture::WindowGeometry> geometry = capture.ReadWindow(x->window);
  if (!geometry || X11ErrorTrap::Take(display) != 0) return nullptr;
  // The server names no pixmap for a window that is not viewable.
  if (!geometry->viewable) return nullptr;
  x->border = geometry->border;
  x->width = geometry->width;
  x->height = geometry->height;
  XSelectInput(display, x->window, StructureNotifyMask);
  XCompositeRedirectWindow(display, x->window, CompositeRedirectAutomatic);
  x->redirected = true;
  if (!x->Bind()) return nullptr;
  // Reports once when damage goes from none to some; the next report comes only after the damage
  // is subtracted.
  x->damage = XDamageCreate(display, x->window, XDamageReportNonEmpty);
  XFixesSelectCursorInput(display, x->root, XFixesDisplayCursorNotifyMask);
  XSync(display, False);
  if (X11ErrorTrap::Take(display) != 0) return nullptr;
  return std::unique_ptr<X11WindowDuplication>(new X11WindowDuplication(std::move(x)));
}

X11WindowDuplication::X11WindowDuplication(std::unique_ptr<Connection> connection) : x_(std::move(connection)) {}

X11WindowDuplication::~X11WindowDuplication() = default;

OutputDescription X11WindowDuplication::Description() const {
  return OutputDescription{std::string(DisplayString(x_->display)) + " window " + std::to_string(x_->window), 0, 0,
                           x_->width, x_->height};
}

// Only notes what happened, so a burst costs one bind: resizes to 810 and then 820 wide leave
// rebind set and 820 kept.
void X11WindowDuplication::DrainEvents() {
  while (XPending(x_->display) > 0) {
    XEvent event;
    XNextEvent(x_->display, &event);
    if (event.type == x_->capture->DamageNotifyEvent()) {
      x_->changes.NoteDamage();
    } else if (event.type == x_->capture->CursorNotifyEvent()) {
      x_->changes.NoteShape();
    } else if (event.type == DestroyNotify && event.xdestroywindow.window == x_->window) {
      x_->destroyed = true;
    } else if (event.type == UnmapNotify && event.xunmap.window == x_->window) {
      x_->mapped = false;
    } else if (event.type == MapNotify && event.xmap.window == x_->window) {
      // A window mapped again has a new pixmap.
      x_->mapped = true;
      x_->rebind = true;
    } else if (event.type == ConfigureNotify && event.xconfigure.window == x_->window &&
               (static_cast<std::uint32_t>(event.xconfigure.width) != x_->width ||
                static_cast<std::uint32_t>(event.xconfigure.height) != x_->height ||
                event.xconfigure.border_width != x_->border)) {
      // A move alone also sends ConfigureNotify but keeps the pixmap; a new border counts because
      // it shifts where the contents start.
      x_->width = static_cast<std::uint32_t>(event.xconfigure.width);
      x_->height = static_cast<std::uint32_t>(event.xconfigure.height);
      x_->border = event.xconfigure.border_width;
      x_->rebind = true;
    }
  }
}

std::optional<AcquiredFrame> X11WindowDuplication::TakeChanges() {
  X11ShmCapture& capture = *x_->capture;
  const bool moved = capture.PointerMoved(x_->window);
  DrainEvents();
  if (x_->destroyed) return AcquiredFrame{AcquireResult::kAccessLost, {}, {}};
  // Comes before the rebind, since an unmapped window has no pixmap to name; a resize seen
  // meanwhile waits in rebind.
  if (!x_->mapped) return std::nullopt;
  if (x_->rebind) {
    // rebind stays set on failure, so the next call tries again.
    if (!x_->Bind()) return AcquiredFrame{AcquireResult::kError, {}, {}};
    x_->rebind = false;
    // The new pixmap has not been read yet, so an image is due even if no damage was reported.
    x_->changes.NoteDamage();
  }
  // The pixmap includes the border: with a border of 2, an 800 by 600 window has an 804 by 604
  // pixmap, and its contents start at (2, 2).
  const std::optional<AcquiredFrame> frame = x_->changes.Take(
      capture, moved,
      X11FrameChanges::Source{x_->damage, x_->pixmap, x_->border, x_->border, std::make_pair(x_->width, x_->height)});
  if (frame && frame->result == AcquireResult::kError) {
    // The image may be unreadable because the window is gone.
    DrainEvents();
    if (x_->destroyed) return AcquiredFrame{AcquireResult::kAccessLost, {}, {}};
  }
  return frame;
}

// An empty result from TakeChanges means nothing to deliver yet, so Await goes on until the
// timeout.
AcquiredFrame X11WindowDuplication::AcquireNextFrame(std::chrono::milliseconds timeout) {
  return x_->capture->Await(timeout, [this] { return TakeChanges(); });
}

std::optional<PointerShapeInfo> X11WindowDuplication::GetFramePointerShape(std::uint8_t* buffer,
                                                                           std::size_t buffer_size) {
  return x_->capture->CopyPointerShape(buffer, buffer_size);
}

}  // namespace Zephorama::platform
