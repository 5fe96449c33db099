/*
 * Reads a drawable's pixels through a memory segment shared with the X server, follows the
 * pointer's place and shape, and builds frames from both. QueryExtensions comes first, as it finds
 * the event codes, and ReadWindow must precede CreateImage, which uses the visual and depth it
 * stored. Await then calls the owner's function until it yields a frame, and that function reaches
 * ComposeFrame with the changes it gathered. Images handed out point into the shared segment, so
 * they last only until the next read or release.
 */
#include "platform/media/x11_shm_capture.h"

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

// XFixes gives premultiplied ARGB in the low 32 bits of each long; the
// colour pointer is straight-alpha BGRA.
std::uint32_t StraightAlpha(unsigned long premultiplied) {
  const std::uint32_t argb = static_cast<std::uint32_t>(premultiplied);
  const std::uint32_t alpha = argb >> 24;
  // Fully transparent pixels carry no colour, and the division below needs a non-zero alpha.
  if (alpha == 0) return 0;
  if (alpha == 0xFF) return argb;
  // Divides the alpha back out, rounding to nearest: with alpha 128, a channel of 64 becomes (64 *
  // 255 + 64) / 128 = 128. The cap keeps a channel larger than its alpha from spilling into its
  // neighbour: 200 at alpha 128 would give 398.
  const auto channel = [&](int shift) {
    return std::min<std::uint32_t>(0xFF, (((argb >> shift) & 0xFF) * 0xFF + alpha / 2) / alpha) << shift;
  };
  return (alpha << 24) | channel(16) | channel(8) | channel(0);
}

}  // namespace

struct X11ShmCapture::Image {
  Visual* visual = nullptr;
  int depth = 0;
  XShmSegmentInfo shm{};
  bool shm_attached = false;
  XImage* image = nullptr;

  // Also true after a set-up that failed part-way, so the destructor cleans up what CreateImage
  // left behind.
  bool Holds() const { return shm_attached || image != nullptr || shm.shmaddr != nullptr; }
};

X11ShmCapture::X11ShmCapture(_XDisplay* display) : display_(display), image_(std::make_unique<Image>()) {}

X11ShmCapture::~X11ShmCapture() {
  // After an explicit ReleaseImage nothing is held, and the display, which may be closed by then,
  // is not used.
  if (image_->Holds()) ReleaseImage();
}

std::optional<std::string> X11ShmCapture::QueryExtensions() {
  int error_base = 0;
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(display_, &major, &minor, &pixmaps)) return "MIT-SHM";
  if (!XDamageQueryExtension(display_, &damage_event_base_, &error_base)) return "DAMAGE";
  // The `major` tested here is the one XFixesQueryVersion wrote, not the XShm version read above.
  if (!XFixesQueryExtension(display_, &fixes_event_base_, &error_base) ||
      !XFixesQueryVersion(display_, &major, &minor) || major < 2) {
    return "XFIXES 2";
  }
  return std::nullopt;
}

// The server assigns extension event codes at run time, so this and CursorNotifyEvent mean
// something only after QueryExtensions has succeeded.
int X11ShmCapture::DamageNotifyEvent() const { return damage_event_base_ + XDamageNotify; }

int X11ShmCapture::CursorNotifyEvent() const { return fixes_event_base_ + XFixesCursorNotify; }

std::optional<X11ShmCapture::WindowGeometry> X11ShmCapture::ReadWindow(unsigned long window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, static_cast<Window>(window), &attributes)) return std::nullopt;
  image_->visual = attributes.visual;
  image_->depth = attributes.depth;
  return WindowGeometry{static_cast<std::uint32_t>(attributes.width), static_cast<std::uint32_t>(attributes.height),
                        attributes.border_width, attributes.map_state == IsViewable};
}

X11ShmCapture::ImageSetUp X11ShmCapture::CreateImage(std::uint32_t width, std::uint32_t height) {
  Image& x = *image_;
  // Created without pixel memory: Xlib works out the row length first, and the segment is sized
  // from it. At 1920x1080 with 7680-byte rows that is 8,294,400 bytes.
  x.image = XShmCreateImage(display_, x.visual, static_cast<unsigned>(x.depth), ZPixmap, nullptr, &x.shm, width,
                            height);
  if (x.image == nullptr || x.image->bits_per_pixel != 32) return ImageSetUp::kFailed;
  x.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(x.image->bytes_per_line) * height, IPC_CREAT | 0600);
  if (x.shm.shmid < 0) return ImageSetUp::kFailed;
  x.shm.shmaddr = static_cast<char*>(shmat(x.shm.shmid, nullptr, 0));
  // Marked for removal at once: it goes away with the last detach.
  shmctl(x.shm.shmid, IPC_RMID, nullptr);
  // shmat reports failure as -1, not null; ReleaseImage makes the same distinction before it
  // detaches.
  if (x.shm.shmaddr == reinterpret_cast<char*>(-1)) return ImageSetUp::kFailed;
  x.image->data = x.shm.shmaddr;
  x.shm.readOnly = False;
  if (!XShmAttach(display_, &x.shm)) return ImageSetUp::kFailed;
  x.shm_attached = true;
  return ImageSetUp::kReady;
}

// None for both regions clears all the damage gathered and asks for no copy of it.
void X11ShmCapture::SubtractDamage(unsigned long damage) { XDamageSubtract(display_, damage, None, None); }

// Leaves the fields as before CreateImage, so a repeated call does no harm beyond a round trip to
// the server.
void X11ShmCapture::ReleaseImage() {
  Image& x = *image_;
  if (x.shm_attached) XShmDetach(display_, &x.shm);
  x.shm_attached = false;
  if (x.image != nullptr) {
    x.image->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(x.image);
    x.image = nullptr;
  }
  // Waits until the server has handled the detach before the memory is unmapped on this side.
  XSync(display_, False);
  if (x.shm.shmaddr != nullptr && x.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(x.shm.shmaddr);
  x.shm = XShmSegmentInfo{};
}

// Fills the one shared image, overwriting the previous read; the area has the image's size and
// starts at (x, y).
std::optional<DesktopImage> X11ShmCapture::ReadImage(unsigned long drawable, int x, int y) {
  XImage* image = image_->image;
  if (!XShmGetImage(display_, static_cast<Drawable>(drawable), image, x, y, AllPlanes)) return std::nullopt;
  return DesktopImage{reinterpret_cast<const std::uint8_t*>(image->data),
                      static_cast<std::size_t>(image->bytes_per_line), static_cast<std::uint32_t>(image->width),
                      static_cast<std::uint32_t>(image->height)};
}

// Remembers the place as well as comparing it, so a move is reported once. An empty pointer_
// equals no place, which makes the first place read count as a move.
bool X11ShmCapture::PointerMoved(unsigned long window) {
  Window root_return = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display_, static_cast<Window>(window), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                     &mask)) {
    return false;  // on another screen, or the window is gone
  }
  const std::pair<int, int> place{win_x, win_y};
  if (pointer_ == place) return false;
  pointer_ = place;
  return true;
}

void X11ShmCapture::FetchPointerShape() {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
  // The previous shape stays in use when the server gives none.
  if (cursor == nullptr) return;
  shape_ = PointerShapeInfo{kPointerColor, cursor->width, cursor->height, std::uint32_t{cursor->width} * 4u,
                            cursor->xhot, cursor->yhot};
  shape_bytes_.resize(std::size_t{cursor->width} * cursor->height * 4);
  // Converted one by one because each pixel sits in a long, which may be 8 bytes, while the output
  // packs 4 bytes per pixel: a 32x32 pointer takes 4096.
  for (std::size_t i = 0; i < std::size_t{cursor->width} * cursor->height; ++i) {
    const std::uint32_t pixel = StraightAlpha(cursor->pixels[i]);
    std::memcpy(&shape_bytes_[i * 4], &pixel, 4);
  }
  XFree(cursor);
}

std::optional<PointerShapeInfo> X11ShmCapture::CopyPointerShape(std::uint8_t* buffer, std::size_t buffer_size) const {
  // A buffer that is too small gets nothing at all; pointer_shape_buffer_size in the frame tells
  // the size needed.
  if (shape_bytes_.empty() || buffer == nullptr || buffer_size < shape_bytes_.size()) return std::nullopt;
  std::memcpy(buffer, shape_bytes_.data(), shape_bytes_.size());
  return shape_;
}

std::optional<AcquiredFrame> X11ShmCapture::ComposeFrame(const Changes& changes, unsigned long drawable, int x,
                                                        int y) {
  AcquiredFrame frame;
  frame.result = AcquireResult::kFrame;
  if (changes.new_image) {
    if (changes.defer_image) {
      // A deferred image gives only its size; the null pixels tell ReadImageInto that the read is
      // still to be done.
      const XImage* own = image_->image;
      frame.image = DesktopImage{nullptr, 0, static_cast<std::uint32_t>(own->width),
                                 static_cast<std::uint32_t>(own->height)};
    } else {
      const std::optional<DesktopImage> image = ReadImage(drawable, x, y);
      if (!image) return std::nullopt;
      frame.image = *image;
    }
    frame.info.last_present_time_us = NowMicros();
    // The first frame is due even without damage, when no picture was counted, yet it still stands
    // for one.
    frame.info.accumulated_frames = std::max<std::uint32_t>(changes.presents, 1);
  }
  if (changes.new_shape) {
    // Must run before the position is worked out, which subtracts the hot spot of the current
    // shape.
    FetchPointerShape();
    frame.info.pointer_shape_buffer_size = ShapeSize();
  }
  if (changes.report_pointer && pointer_) {
    const auto [px, py] = *pointer_;
    frame.info.last_mouse_update_time_us = NowMicros();
    const auto& bounds = changes.pointer_bounds;
    // Tests the pointer's own place, not the shape's corner. The upper bounds are exclusive: with
    // a width of 800, 799 is inside and 800 is not.
    const bool inside = !bounds || (px >= 0 && py >= 0 && static_cast<std::uint32_t>(px) < bounds->first &&
                                    static_cast<std::uint32_t>(py) < bounds->second);
    // The position is the shape's top-left corner: a pointer at (100, 50) with its hot spot at (4,
    // 2) gives (96, 48).
    frame.info.pointer_position = PointerPosition{px - shape_.hot_x, py - shape_.hot_y, inside};
  }
  return frame;
}

AcquiredFrame X11ShmCapture::Await(std::chrono::milliseconds timeout,
                                   const std::function<std::optional<AcquiredFrame>()>& take_changes) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tried before the deadline is checked, so a timeout of zero still picks up changes already
    // waiting.
    if (std::optional<AcquiredFrame> frame = take_changes()) return *frame;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return AcquiredFrame{AcquireResult::kTimeout, {}, {}};
    // Capped because a pointer move alone sends no event here and is noticed only by asking again.
    const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, kPointerPollPace);
    pollfd ready{ConnectionNumber(display_), POLLIN, 0};
    // The cast drops fractions, so 0.4 ms left would become a poll of 0 and a busy loop; the extra
    // millisecond prevents that. The result is not needed, as the next round checks everything
    // again.
    poll(&ready, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
  }
}

std::int64_t X11ShmCapture::NowMicros() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Kept at 1 or more because a time of 0 in a frame means that nothing was updated.
  return std::max<std::int64_t>(micros, 1);
}

}  // namespace Zephorama::platform
