/*
 * Reads the current cursor of an X display over a connection of its own and keeps the last image
 * for later questions. Query fetches position and image in one request, turns the pixels into
 * straight RGBA and stores the shape under the cursor's serial. Shape then answers from that store
 * without asking the server, so Query has to come first. One mutex covers both the connection and
 * the stored shape.
 */
#include "platform/media/xfixes_cursor_source.h"

#include "platform/x11/x11_error_trap.h"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// X.h names a query kind "CursorShape"; ours is the shape record.
#undef CursorShape

namespace Zephorama::platform {

// Owns the connection. The trap has to forget it before XCloseDisplay frees the pointer it is
// known by.
struct XFixesCursorSource::Display {
  ::Display* x = nullptr;
  ~Display() {
    if (x == nullptr) return;
    X11ErrorTrap::Forget(x);
    XCloseDisplay(x);
  }
};

namespace {

// XFixes images are premultiplied ARGB in the low 32 bits of each long.
std::vector<std::uint8_t> StraightRgba(const XFixesCursorImage& image) {
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> rgba(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const auto pixel = static_cast<std::uint32_t>(image.pixels[i]);
    const std::uint32_t a = pixel >> 24;
    // Undoes the premultiplication, rounded to the nearest value: c = 64 at a = 128 gives (16320 +
    // 64) / 128 = 128. Alpha 0 would divide by zero and carries no colour; the cap keeps a channel
    // larger than its alpha within a byte.
    auto straight = [a](std::uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
    rgba[i * 4 + 0] = static_cast<std::uint8_t>(straight((pixel >> 16) & 0xff));
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(straight((pixel >> 8) & 0xff));
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(straight(pixel & 0xff));
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return rgba;
}

// Looks at the alpha bytes alone, from index 3 in steps of four; an image without pixels counts as
// invisible.
bool AnyVisible(const std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 0) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<XFixesCursorSource> XFixesCursorSource::Open(const std::string& display_name) {
  auto display = std::make_unique<Display>();
  display->x = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display->x == nullptr) return nullptr;
  X11ErrorTrap::Watch(display->x);
  int event_base = 0;
  int error_base = 0;
  // From here on a plain return also closes the connection, through the destructor of Display.
  if (!XFixesQueryExtension(display->x, &event_base, &error_base)) return nullptr;
  int major = 0;
  int minor = 0;
  XFixesQueryVersion(display->x, &major, &minor);
  if (major < 2) return nullptr;  // cursor names need version 2
  return std::unique_ptr<XFixesCursorSource>(new XFixesCursorSource(std::move(display)));
}

XFixesCursorSource::XFixesCursorSource(std::unique_ptr<Display> display) : display_(std::move(display)) {}

XFixesCursorSource::~XFixesCursorSource() = default;

std::optional<CursorState> XFixesCursorSource::Query() {
  std::lock_guard<std::mutex> hold(lock_);
  XFixesCursorImage* image = XFixesGetCursorImage(display_->x);
  if (image == nullptr) return std::nullopt;
  CursorState state;
  state.handle = image->cursor_serial;
  state.x = image->x;
  state.y = image->y;
  CursorFrame frame;
  frame.width = image->width;
  frame.height = image->height;
  frame.hot_x = image->xhot;
  frame.hot_y = image->yhot;
  frame.rgba = StraightRgba(*image);
  state.showing = AnyVisible(frame.rgba);
  CursorShape shape;
  shape.name = image->name != nullptr ? image->name : "";
  shape.frames.push_back(std::move(frame));
  // The name and the pixels are part of this one allocation, so both are copied out before it is
  // freed.
  XFree(image);
  // Shape and serial change together under the lock, so that a serial is not paired with another
  // cursor's image.
  last_shape_ = std::move(shape);
  last_handle_ = state.handle;
  return state;
}

// Hands out a copy, so the same handle can be asked for again. Before the first successful Query
// the store is empty, and even handle 0, the initial last_handle_, finds nothing.
std::optional<CursorShape> XFixesCursorSource::Shape(std::uint64_t handle) {
  std::lock_guard<std::mutex> hold(lock_);
  // The server gives the current cursor only: an older handle is gone.
  if (!last_shape_ || handle != last_handle_) return std::nullopt;
  return last_shape_;
}

// Asked of the server each time: the screen size changes with the display
// resolution, which the connection's cached screen record does not follow.
ScreenSize XFixesCursorSource::Screen() {
  std::lock_guard<std::mutex> hold(lock_);
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (!XGetGeometry(display_->x, DefaultRootWindow(display_->x), &root, &x, &y, &width, &height, &border, &depth)) {
    return {};
  }
  return {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

}  // namespace Zephorama::platform
