#pragma once
// The part both X11 duplications share: one X connection's image of a
// drawable read through a shared-memory segment (XShm), the pointer's place
// and its shape from XFixes in straight-alpha colour, and the wait on the
// connection between looks at the pointer. The connection stays the owner's:
// it must outlive this object, and the owner releases the image before it
// closes the connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/desktop_duplication.h"

struct _XDisplay;

namespace Zephorama::platform {

class X11ShmCapture {
 public:
  struct WindowGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int border = 0;
    bool viewable = false;
  };
  enum class ImageSetUp { kReady, kFailed };

  explicit X11ShmCapture(_XDisplay* display);
  ~X11ShmCapture();

  X11ShmCapture(const X11ShmCapture&) = delete;
  X11ShmCapture& operator=(const X11ShmCapture&) = delete;

  // Keeps the event bases of XShm, XDamage and XFixes 2; the first of them
  // the server lacks, nothing when it has all.
  std::optional<std::string> QueryExtensions();
  int DamageNotifyEvent() const;
  int CursorNotifyEvent() const;
  // Takes all damage reported so far off this damage object.
  void SubtractDamage(unsigned long damage);

  // The window's size; its visual and depth are kept for the image.
  std::optional<WindowGeometry> ReadWindow(unsigned long window);
  // A 32 bits per pixel image of this size, in the kept visual and depth.
  ImageSetUp CreateImage(std::uint32_t width, std::uint32_t height);
  // Detaches and frees the image and its segment (syncs the connection).
  void ReleaseImage();

  // Looks at the pointer's place in the window's coordinates; true when it moved.
  bool PointerMoved(unsigned long window);
  std::optional<PointerShapeInfo> CopyPointerShape(std::uint8_t* buffer, std::size_t buffer_size) const;

  // What a frame is to carry from the changes seen since the last one.
  struct Changes {
    bool new_image = false;
    bool new_shape = false;
    bool report_pointer = false;
    // When set, the pointer counts as visible only inside this size.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pointer_bounds;
    // Pictures presented since the last image (a new image counts at least one).
    std::uint32_t presents = 1;
    // A new image is left unread: the frame gives its size alone.
    bool defer_image = false;
  };
  // A frame with the drawable's image at (x, y) when new, the pointer's new
  // shape and its place; nullopt when the image cannot be read.
  std::optional<AcquiredFrame> ComposeFrame(const Changes& changes, unsigned long drawable, int x, int y);

  // Copies the drawable's area at (x, y) into the image.
  std::optional<DesktopImage> ReadImage(unsigned long drawable, int x, int y);

  // Calls take_changes until it gives a frame or the timeout passes, waiting
  // on the connection in between no longer than the pointer-poll pace.
  AcquiredFrame Await(std::chrono::milliseconds timeout,
                      const std::function<std::optional<AcquiredFrame>()>& take_changes);

 private:
  struct Image;

  void FetchPointerShape();
  std::uint32_t ShapeSize() const { return static_cast<std::uint32_t>(shape_bytes_.size()); }
  // Steady-clock microseconds, never 0 (0 means "no update").
  static std::int64_t NowMicros();

  _XDisplay* display_;
  int damage_event_base_ = 0;
  int fixes_event_base_ = 0;
  std::unique_ptr<Image> image_;
  std::optional<std::pair<int, int>> pointer_;
  PointerShapeInfo shape_;
  std::vector<std::uint8_t> shape_bytes_;
};

}  // namespace Zephorama::platform
