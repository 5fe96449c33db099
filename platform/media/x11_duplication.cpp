/*
 * Turns the events of an X connection into frames of its root window. Open sets up the connection,
 * the shared image and the event selections; each acquire then polls the pointer, drains queued
 * events into change flags and composes a frame once something changed. Pixels are read either
 * during the acquire or, after DeferImageReads, when the caller passes a texture to ReadImageInto.
 * A change of the root's size ends the duplication for good, since the image keeps the size it had
 * at Open.
 */
#include "platform/media/x11_duplication.h"

#include "platform/media/x11_frame_changes.h"
#include "platform/media/x11_shm_capture.h"
#include "platform/media/x11_texture_reader.h"
#include "platform/x11/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace Zephorama::platform {

// Owns the X connection and what was made on it. Open fills it step by step, so a failure part-way
// leaves a state the destructor can take down.
struct X11Duplication::Connection {
  Display* display = nullptr;
  Window root = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<X11ShmCapture> capture;
  std::optional<X11TextureReader> reader;
  bool defer_reads = false;
  Damage damage = 0;
  X11FrameChanges changes;
  bool access_lost = false;

  // Whatever uses the display goes before XCloseDisplay. `capture` can be dereferenced unchecked
  // because Open creates it right after the display opens, with no exit in between.
  ~Connection() {
    if (display == nullptr) return;
    if (damage != 0) XDamageDestroy(display, damage);
    reader.reset();
    capture->ReleaseImage();
    capture.reset();
    X11ErrorTrap::Forget(display);
    XCloseDisplay(display);
  }
};

std::unique_ptr<X11Duplication> X11Duplication::Open(const std::string& display_name, std::string* failure) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<X11Duplication> {
    if (failure != nullptr) *failure = "X display " + display_name + ": " + reason;
    return nullptr;
  };
  auto x = std::make_unique<Connection>();
  x->display = XOpenDisplay(display_name.c_str());
  if (x->display == nullptr) return fail("cannot be opened (no X server answers)");
  Display* display = x->display;
  X11ShmCapture& capture = x->capture.emplace(display);
  if (const std::optional<std::string> missing = capture.QueryExtensions()) {
    return fail("lacks the " + *missing + " extension");
  }
  X11ErrorTrap::Watch(display);
  x->root = DefaultRootWindow(display);
  // Must come before CreateImage: it also stores the visual and depth the image is made with.
  const std::optional<X11ShmCapture::WindowGeometry> geometry = capture.ReadWindow(x->root);
  if (!geometry) return fail("its root window cannot be read");
  x->width = geometry->width;
  x->height = geometry->height;
  x->reader.emplace(display, x->root);
  if (capture.CreateImage(x->width, x->height) != X11ShmCapture::ImageSetUp::kReady) {
    return fail("no shared-memory image of its root window (not 32 bits per pixel, or no shared memory)");
  }
  // Every drawing request is reported, so that the pictures painted between
  // two acquires can be counted (the capture's lost frames).
  x->damage = XDamageCreate(display, x->root, XDamageReportRawRectangles);
  XFixesSelectCursorInput(display, x->root, XFixesDisplayCursorNotifyMask);
  // Brings the ConfigureNotify events from which DrainEvents learns of a new root size.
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
    if (event.type == x_->capture->DamageNotifyEvent()) {
      // The server's own time goes along, so that damage reports close together can be counted as
      // one picture.
      x_->changes.NotePresent(reinterpret_cast<const XDamageNotifyEvent&>(event).timestamp);
    } else if (event.type == x_->capture->CursorNotifyEvent()) {
      x_->changes.NoteShape();
    } else if (event.type == ConfigureNotify && event.xconfigure.window == x_->root &&
               (static_cast<std::uint32_t>(event.xconfigure.width) != x_->width ||
                static_cast<std::uint32_t>(event.xconfigure.height) != x_->height)) {
      // Set only when the size differs, say 1920x1080 becoming 1280x720. Nothing clears it, so
      // later acquires report access lost too.
      x_->access_lost = true;
    }
  }
}

std::optional<AcquiredFrame> X11Duplication::TakeChanges() {
  X11ShmCapture& capture = *x_->capture;
  // Asked before the drain: events the server sent ahead of its reply have then arrived and are
  // handled in this same pass.
  const bool moved = capture.PointerMoved(x_->root);
  DrainEvents();
  // Returns before Take, so no image is read from a root window that no longer matches the image's
  // size.
  if (x_->access_lost) return AcquiredFrame{AcquireResult::kAccessLost, {}, {}};
  return x_->changes.Take(capture, moved,
                          X11FrameChanges::Source{x_->damage, x_->root, 0, 0, std::nullopt, x_->defer_reads});
}

AcquiredFrame X11Duplication::AcquireNextFrame(std::chrono::milliseconds timeout) {
  // The server lets go of the segment of a texture that is gone.
  x_->reader->DropExpired();
  // TakeChanges gives nullopt while nothing has changed, which keeps Await waiting until the
  // timeout.
  return x_->capture->Await(timeout, [this] { return TakeChanges(); });
}

ImageReads X11Duplication::DeferImageReads() {
  x_->defer_reads = true;
  return ImageReads::kIntoTexture;
}

ImageReadResult X11Duplication::ReadImageInto(const AcquiredFrame& frame, const std::shared_ptr<CpuTexture>& texture,
                                              const CpuTexture::WriteFunction& overlay) {
  // Pixels are present when the image was already read during the acquire; the base class handles
  // that case.
  if (frame.image.pixels != nullptr) return DesktopDuplication::ReadImageInto(frame, texture, overlay);
  // ComposeFrame stamps a new image with a time of at least 1, so 0 marks a frame that brought
  // only pointer news and has nothing to read.
  if (frame.info.last_present_time_us == 0) return ImageReadResult::kFailed;
  if (!texture || texture->Desc() != TextureDesc{frame.image.width, frame.image.height}) {
    return ImageReadResult::kSizeMismatch;
  }
  switch (x_->reader->Read(texture, 0, 0, overlay)) {
    case X11TextureReader::ReadResult::kRead: return ImageReadResult::kRead;
    case X11TextureReader::ReadResult::kFailed: return ImageReadResult::kFailed;
    case X11TextureReader::ReadResult::kNotShared: break;
  }
  // A texture the server cannot write: through this duplication's segment.
  const std::optional<DesktopImage> image = x_->capture->ReadImage(x_->root, 0, 0);
  if (!image) return ImageReadResult::kFailed;
  // The caller's frame stays as it was; a copy gets the pixels just read, so the base class can
  // treat it like a frame read at once.
  AcquiredFrame read = frame;
  read.image = *image;
  return DesktopDuplication::ReadImageInto(read, texture, overlay);
}

std::optional<PointerShapeInfo> X11Duplication::GetFramePointerShape(std::uint8_t* buffer, std::size_t buffer_size) {
  return x_->capture->CopyPointerShape(buffer, buffer_size);
}

}  // namespace Zephorama::platform
