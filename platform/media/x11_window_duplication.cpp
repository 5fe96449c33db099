#include "platform/media/x11_window_duplication.h"

#include "platform/x11/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace Zephorama::platform {

namespace {

// While waiting, the pointer's place is looked at this often.
constexpr std::chrono::milliseconds kPointerPollPace{10};

std::int64_t NowMicros() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  return std::max<std::int64_t>(micros, 1);
}

// XFixes gives premultiplied ARGB in the low 32 bits of each long; the
// colour pointer is straight-alpha BGRA.
std::uint32_t StraightAlpha(unsigned long premultiplied) {
  const std::uint32_t argb = static_cast<std::uint32_t>(premultiplied);
  const std::uint32_t alpha = argb >> 24;
  if (alpha == 0) return 0;
  if (alpha == 0xFF) return argb;
  const auto channel = [&](int shift) {
    return std::min<std::uint32_t>(0xFF, (((argb >> shift) & 0xFF) * 0xFF + alpha / 2) / alpha) << shift;
  };
  return (alpha << 24) | channel(16) | channel(8) | channel(0);
}

bool HasExtensions(Display* display, int* damage_event_base, int* fixes_event_base) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (!XCompositeQueryExtension(display, &event_base, &error_base)) return false;
  if (!XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2)) return false;
  if (!XShmQueryVersion(display, &major, &minor, &pixmaps)) return false;
  if (!XDamageQueryExtension(display, damage_event_base, &error_base)) return false;
  return XFixesQueryExtension(display, fixes_event_base, &error_base) && XFixesQueryVersion(display, &major, &minor) &&
         major >= 2;
}

}  // namespace

struct X11WindowDuplication::Connection {
  Display* display = nullptr;
  Window root = 0;
  Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  int border = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool redirected = false;
  Pixmap pixmap = 0;
  XShmSegmentInfo shm{};
  bool shm_attached = false;
  XImage* image = nullptr;
  Damage damage = 0;
  int damage_event_base = 0;
  int fixes_event_base = 0;
  // Change flags gathered from the events and the pointer poll.
  bool first = true;
  bool damaged = false;
  bool shape_changed = true;
  bool destroyed = false;
  bool mapped = true;
  bool rebind = false;
  std::optional<std::pair<int, int>> pointer;  // hot spot in window coordinates
  PointerShapeInfo shape;
  std::vector<std::uint8_t> shape_bytes;

  void ReleaseImage() {
    if (shm_attached) XShmDetach(display, &shm);
    shm_attached = false;
    if (image != nullptr) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
      image = nullptr;
    }
    if (pixmap != 0) XFreePixmap(display, pixmap);
    pixmap = 0;
    XSync(display, False);
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm = XShmSegmentInfo{};
  }

  // Names the window's current pixmap and makes an image of its size.
  bool Bind() {
    ReleaseImage();
    X11ErrorTrap::Take(display);
    pixmap = XCompositeNameWindowPixmap(display, window);
    image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm, width, height);
    if (image == nullptr || image->bits_per_pixel != 32) return false;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // Marked for removal at once: it goes away with the last detach.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) return false;
    image->data = shm.shmaddr;
    shm.readOnly = False;
    if (!XShmAttach(display, &shm)) return false;
    shm_attached = true;
    XSync(display, False);
    return X11ErrorTrap::Take(display) == 0;
  }

  ~Connection() {
    if (display == nullptr) return;
    // Requests about a window that is gone fail; the trap takes the errors.
    if (damage != 0 && !destroyed) XDamageDestroy(display, damage);
    if (redirected && !destroyed) XCompositeUnredirectWindow(display, window, CompositeRedirectAutomatic);
    ReleaseImage();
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
  if (!HasExtensions(display, &x->damage_event_base, &x->fixes_event_base)) return nullptr;
  x->root = DefaultRootWindow(display);
  x->window = static_cast<Window>(window);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, x->window, &attributes) || X11ErrorTrap::Take(display) != 0) return nullptr;
  if (attributes.map_state != IsViewable) return nullptr;
  x->visual = attributes.visual;
  x->depth = attributes.depth;
  x->border = attributes.border_width;
  x->width = static_cast<std::uint32_t>(attributes.width);
  x->height = static_cast<std::uint32_t>(attributes.height);
  XSelectInput(display, x->window, StructureNotifyMask);
  XCompositeRedirectWindow(display, x->window, CompositeRedirectAutomatic);
  x->redirected = true;
  if (!x->Bind()) return nullptr;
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

void X11WindowDuplication::DrainEvents() {
  while (XPending(x_->display) > 0) {
    XEvent event;
    XNextEvent(x_->display, &event);
    if (event.type == x_->damage_event_base + XDamageNotify) {
      x_->damaged = true;
    } else if (event.type == x_->fixes_event_base + XFixesCursorNotify) {
      x_->shape_changed = true;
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
      x_->width = static_cast<std::uint32_t>(event.xconfigure.width);
      x_->height = static_cast<std::uint32_t>(event.xconfigure.height);
      x_->border = event.xconfigure.border_width;
      x_->rebind = true;
    }
  }
}

bool X11WindowDuplication::PointerMoved() {
  Window root_return = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(x_->display, x_->window, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    return false;  // on another screen, or the window is gone
  }
  const std::pair<int, int> place{win_x, win_y};
  if (x_->pointer == place) return false;
  x_->pointer = place;
  return true;
}

void X11WindowDuplication::FetchPointerShape() {
  XFixesCursorImage* cursor = XFixesGetCursorImage(x_->display);
  if (cursor == nullptr) return;
  x_->shape = PointerShapeInfo{kPointerColor, cursor->width, cursor->height, std::uint32_t{cursor->width} * 4u,
                               cursor->xhot, cursor->yhot};
  x_->shape_bytes.resize(std::size_t{cursor->width} * cursor->height * 4);
  for (std::size_t i = 0; i < std::size_t{cursor->width} * cursor->height; ++i) {
    const std::uint32_t pixel = StraightAlpha(cursor->pixels[i]);
    std::memcpy(&x_->shape_bytes[i * 4], &pixel, 4);
  }
  XFree(cursor);
}

std::optional<AcquiredFrame> X11WindowDuplication::TakeChanges() {
  const bool moved = PointerMoved();
  DrainEvents();
  if (x_->destroyed) return AcquiredFrame{AcquireResult::kAccessLost, {}, {}};
  if (!x_->mapped) return std::nullopt;
  if (x_->rebind) {
    if (!x_->Bind()) return AcquiredFrame{AcquireResult::kError, {}, {}};
    x_->rebind = false;
    x_->damaged = true;
  }
  const bool new_image = x_->first || x_->damaged;
  const bool new_shape = x_->shape_changed;
  if (!new_image && !moved && !new_shape) return std::nullopt;
  AcquiredFrame frame;
  frame.result = AcquireResult::kFrame;
  if (new_image) {
    // Damage after this point belongs to the next image.
    XDamageSubtract(x_->display, x_->damage, None, None);
    if (!XShmGetImage(x_->display, x_->pixmap, x_->image, x_->border, x_->border, AllPlanes)) {
      DrainEvents();
      return AcquiredFrame{x_->destroyed ? AcquireResult::kAccessLost : AcquireResult::kError, {}, {}};
    }
    frame.info.last_present_time_us = NowMicros();
    frame.info.accumulated_frames = 1;
    frame.image = DesktopImage{reinterpret_cast<const std::uint8_t*>(x_->image->data),
                               static_cast<std::size_t>(x_->image->bytes_per_line), x_->width, x_->height};
  }
  if (new_shape) {
    FetchPointerShape();
    frame.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(x_->shape_bytes.size());
  }
  if ((moved || new_shape || x_->first) && x_->pointer) {
    const auto [px, py] = *x_->pointer;
    frame.info.last_mouse_update_time_us = NowMicros();
    const bool inside = px >= 0 && py >= 0 && static_cast<std::uint32_t>(px) < x_->width &&
                        static_cast<std::uint32_t>(py) < x_->height;
    frame.info.pointer_position = PointerPosition{px - x_->shape.hot_x, py - x_->shape.hot_y, inside};
  }
  x_->first = false;
  x_->damaged = false;
  x_->shape_changed = false;
  return frame;
}

AcquiredFrame X11WindowDuplication::AcquireNextFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (std::optional<AcquiredFrame> frame = TakeChanges()) return *frame;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return AcquiredFrame{AcquireResult::kTimeout, {}, {}};
    const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, kPointerPollPace);
    pollfd ready{ConnectionNumber(x_->display), POLLIN, 0};
    poll(&ready, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
  }
}

std::optional<PointerShapeInfo> X11WindowDuplication::GetFramePointerShape(std::uint8_t* buffer,
                                                                           std::size_t buffer_size) {
  if (x_->shape_bytes.empty() || buffer == nullptr || buffer_size < x_->shape_bytes.size()) return std::nullopt;
  std::memcpy(buffer, x_->shape_bytes.data(), x_->shape_bytes.size());
  return x_->shape;
}

}  // namespace Zephorama::platform
