#pragma once
// Duplication of the desktop's output: wait for the next desktop image (or a
// pointer change), read the image in place until the frame is released, and
// fetch the pointer's shape. Backends: the X11 root window of the display
// that DISPLAY names, and a synthetic desktop that tests choose explicitly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/cpu_texture.h"

namespace Zephorama::platform {

enum class AcquireResult {
  kFrame,       // a new image and/or a pointer change
  kTimeout,     // nothing changed within the wait
  kAccessLost,  // the output changed (size, mode): open a new duplication
  kError,       // the duplication is broken: open a new one
};

// A BGRA picture read in place; valid until the frame is released or the
// next acquire. A backend that reads images only into textures gives the
// size without pixels.
struct DesktopImage {
  const std::uint8_t* pixels = nullptr;
  std::size_t row_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PointerPosition {
  std::int32_t x = 0;  // output coordinates of the shape's top-left corner
  std::int32_t y = 0;
  bool visible = false;
};

enum PointerShapeType : std::uint32_t {
  kPointerMonochrome = 1,   // 1 bit per pixel: AND mask above XOR mask
  kPointerColor = 2,        // BGRA, alpha-blended
  kPointerMaskedColor = 4,  // BGRA; alpha byte 0: opaque colour, else XOR
};

struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // monochrome: both masks
  std::uint32_t pitch = 0;   // bytes per row
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

struct DuplicationFrameInfo {
  // Steady-clock microseconds of the newest present; 0: no new image.
  std::int64_t last_present_time_us = 0;
  // Images presented since the previous acquire (the newest one is this one).
  std::uint32_t accumulated_frames = 0;
  // Steady-clock microseconds of the last pointer change; 0: unchanged.
  std::int64_t last_mouse_update_time_us = 0;
  PointerPosition pointer_position;
  // Bytes of a new pointer shape to fetch; 0: the shape is unchanged.
  std::uint32_t pointer_shape_buffer_size = 0;
};

struct AcquiredFrame {
  AcquireResult result = AcquireResult::kError;
  DuplicationFrameInfo info;
  // Set when info.last_present_time_us is non-zero.
  DesktopImage image;
};

// When a backend reads a new image: at the acquire, or only when the frame's
// image is read into a texture (the acquire then gives its size alone).
enum class ImageReads { kAtAcquire, kIntoTexture };

enum class ImageReadResult {
  kRead,
  kSizeMismatch,  // no texture, or not of the image's size
  kFailed,        // the image cannot be read: open a new duplication
};

struct OutputDescription {
  std::string name;
  std::int32_t left = 0;  // the output's place on the desktop
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class DesktopDuplication {
 public:
  virtual ~DesktopDuplication() = default;

  // Releases the frame held since the previous acquire, then waits at most
  // `timeout` for a change.
  virtual AcquiredFrame AcquireNextFrame(std::chrono::milliseconds timeout) = 0;
  // Ends reading the acquired image.
  virtual void ReleaseFrame() = 0;
  // Copies the shape announced by the last acquire into `buffer`; nothing
  // when the buffer is too small or there is no shape.
  virtual std::optional<PointerShapeInfo> GetFramePointerShape(std::uint8_t* buffer, std::size_t buffer_size) = 0;
  virtual OutputDescription Description() const = 0;
  // "x11" or "synthetic".
  virtual std::string BackendName() const = 0;

  // Asks for the images of later frames to be read only by ReadImageInto,
  // which saves a copy where the backend can write straight into a texture
  // (one in shared memory). A backend that cannot keeps reading at the
  // acquire; the answer says which it does.
  virtual ImageReads DeferImageReads() { return ImageReads::kAtAcquire; }

  // Writes the image of the frame just acquired into `texture` (of the
  // image's size), then runs `overlay` over it, within one write: a reader
  // sees the previous picture or this one, whole. This one copies
  // frame.image.
  virtual ImageReadResult ReadImageInto(const AcquiredFrame& frame, const std::shared_ptr<CpuTexture>& texture,
                                        const CpuTexture::WriteFunction& overlay);
};

// Copies the picture into pixels of its size with `row_bytes` per row.
void CopyDesktopImage(const DesktopImage& image, std::uint8_t* pixels, std::size_t row_bytes);

// An opened duplication, or why there is none.
struct DuplicationOpening {
  DuplicationOpening() = default;
  // A factory may hand over its backend as it is (null: failed, no reason).
  template <class Backend>
  DuplicationOpening(std::unique_ptr<Backend> opened) : duplication(std::move(opened)) {}  // NOLINT: implicit

  std::unique_ptr<DesktopDuplication> duplication;
  std::string failure;
};

// The X11 root window of the display that DISPLAY names. Nothing without
// DISPLAY (there is no screen to capture) or when that display does not open
// with the needed extensions; the failure says which.
DuplicationOpening OpenDesktopDuplication();

// Whether DISPLAY names a display (it may still not answer).
bool DisplayConfigured();

// One window of the X11 display that DISPLAY names (a WindowId of the
// window system); null when there is no such display or window.
std::unique_ptr<DesktopDuplication> OpenWindowDuplication(std::uint64_t window);

}  // namespace Zephorama::platform
