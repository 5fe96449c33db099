#include "platform/media/x11_duplication.h"

#include "platform/x11/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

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

}  // namespace

struct X11Duplication::Connection {
  Display* display = nullptr;
  Window root = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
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
  bool access_lost = false;
  std::optional<std::pair<int, int>> pointer;  // hot spot on the root window
  PointerShapeInfo shape;
  std::vector<std::uint8_t> shape_bytes;

  ~Connection() {
    if (display == nullptr) return;
    if (damage != 0) XDamageDestroy(display, damage);
    if (shm_attached) XShmDetach(display, &shm);
    if (image != nullptr) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
    }
    XSync(display, False);
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    X11ErrorTrap::Forget(display);
    XCloseDisplay(display);
  }
};

std::unique_ptr<X11Duplication> X11Duplication::Open(const std::string& display_name) {
  auto x = std::make_unique<Connection>();
  x->display = XOpenDisplay(display_name.c_str());
  if (x->display == nullptr) return nullptr;
  Display* display = x->display;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(display, &major, &minor, &pixmaps) ||
      !XDamageQueryExtension(display, &x->damage_event_base, &error_base) ||
      !XFixesQueryExtension(display, &x->fixes_event_base, &error_base) ||
      !XFixesQueryVersion(display, &major, &minor) || major < 2) {
    return nullptr;
  }
  X11ErrorTrap::Watch(display);
  x->root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, x->root, &attributes)) return nullptr;
  x->width = static_cast<std::uint32_t>(attributes.width);
  x->height = static_cast<std::uint32_t>(attributes.height);
  x->image = XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr,
                             &x->shm, x->width, x->height);
  if (x->image == nullptr || x->image->bits_per_pixel != 32) return nullptr;
  x->shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(x->image->bytes_per_line) * x->height,
                        IPC_CREAT | 0600);
  if (x->shm.shmid < 0) return nullptr;
  x->shm.shmaddr = static_cast<char*>(shmat(x->shm.shmid, nullptr, 0));
  // Marked for removal at once: it goes away with the last detach.
  shmctl(x->shm.shmid, IPC_RMID, nullptr);
  if (x->shm.shmaddr == reinterpret_cast<char*>(-1)) return nullptr;
  x->image->data = x->shm.shmaddr;
  x->shm.readOnly = False;
  if (!XShmAttach(display, &x->shm)) return nullptr;
  x->shm_attached = true;
  x->damage = XDamageCreate(display, x->root, XDamageReportNonEmpty);
  XFixesSelectCursorInput(display, x->root, XFixesDisplayCursorNotifyMask);
  XSelectInput(display, x->root, StructureNotifyMask);
  XSync(display, False);
  return std::unique_ptr<X11Duplication>(new X11Duplication(std::move(x)));
}

X11Duplication::X11Duplication(std::unique_ptr<Connection> connection) : x_(std::move(connection)) {}

X11Duplication::~X11Duplication() = default;

OutputDescription X11Duplication::Description() const {
  return OutputDescription{DisplayString(x_->display), 0, 0, x_->width, x_->height};
}

void X11Duplication::DrainEvents() {
  while (XPending(x_->display) > 0) {
    XEvent event;
    XNextEvent(x_->display, &event);
    if (event.type == x_->damage_event_base + XDamageNotify) {
      x_->damaged = true;
    } else if (event.type == x_->fixes_event_base + XFixesCursorNotify) {
      x_->shape_changed = true;
    } else if (event.type == ConfigureNotify && event.xconfigure.window == x_->root &&
               (static_cast<std::uint32_t>(event.xconfigure.width) != x_->width ||
                static_cast<std::uint32_t>(event.xconfigure.height) != x_->height)) {
      x_->access_lost = true;
    }
  }
}

bool X11Duplication::PointerMoved() {
  Window root_return = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(x_->display, x_->root, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    return false;  // on another screen
  }
  const std::pair<int, int> place{root_x, root_y};
  if (x_->pointer == place) return false;
  x_->pointer = place;
  return true;
}

void X11Duplication::FetchPointerShape() {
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

std::optional<AcquiredFrame> X11Duplication::TakeChanges() {
  const bool moved = PointerMoved();
  DrainEvents();
  if (x_->access_lost) return AcquiredFrame{AcquireResult::kAccessLost, {}, {}};
  const bool new_image = x_->first || x_->damaged;
  const bool new_shape = x_->shape_changed;
  if (!new_image && !moved && !new_shape) return std::nullopt;
  AcquiredFrame frame;
  frame.result = AcquireResult::kFrame;
  if (new_image) {
    // Damage after this point belongs to the next image.
    XDamageSubtract(x_->display, x_->damage, None, None);
    if (!XShmGetImage(x_->display, x_->root, x_->image, 0, 0, AllPlanes)) {
      return AcquiredFrame{AcquireResult::kError, {}, {}};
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
    frame.info.last_mouse_update_time_us = NowMicros();
    frame.info.pointer_position =
        PointerPosition{x_->pointer->first - x_->shape.hot_x, x_->pointer->second - x_->shape.hot_y, true};
  }
  x_->first = false;
  x_->damaged = false;
  x_->shape_changed = false;
  return frame;
}

AcquiredFrame X11Duplication::AcquireNextFrame(std::chrono::milliseconds timeout) {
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

std::optional<PointerShapeInfo> X11Duplication::GetFramePointerShape(std::uint8_t* buffer, std::size_t buffer_size) {
  if (x_->shape_bytes.empty() || buffer == nullptr || buffer_size < x_->shape_bytes.size()) return std::nullopt;
  std::memcpy(buffer, x_->shape_bytes.data(), x_->shape_bytes.size());
  return x_->shape;
}

}  // namespace Zephorama::platform
