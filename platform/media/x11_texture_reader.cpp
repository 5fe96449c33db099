/*
 * Has the X server write pictures into a texture's own shared memory, through one attachment at a
 * time. A read of a shared texture first replaces the attachment if it belongs to another texture,
 * then fetches the picture and runs the overlay inside one texture write. A texture that could not
 * be attached leaves a refused attachment, so later reads of it answer kNotShared without asking
 * the server again.
 */
#include "platform/media/x11_texture_reader.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "platform/x11/x11_error_trap.h"

namespace Zephorama::platform {

struct X11TextureReader::Attachment {
  // Weak, so the attachment does not keep the texture alive; an expired one matches no texture in
  // Read.
  std::weak_ptr<CpuTexture> texture;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  // The server refused this texture's segment: it is read the other way.
  bool refused = false;
};

X11TextureReader::X11TextureReader(_XDisplay* display, unsigned long drawable)
    : display_(display), drawable_(drawable) {}

X11TextureReader::~X11TextureReader() { Detach(); }

X11TextureReader::ReadResult X11TextureReader::Read(const std::shared_ptr<CpuTexture>& texture, int x, int y,
                                                    const CpuTexture::WriteFunction& overlay) {
  if (!texture || !texture->SharedMemoryId()) return ReadResult::kNotShared;
  if (!attachment_ || attachment_->texture.lock() != texture) {
    Detach();
    if (!Attach(texture)) return ReadResult::kNotShared;
  }
  if (attachment_->refused) return ReadResult::kNotShared;
  Attachment& a = *attachment_;
  bool read = false;
  texture->Write([&](std::uint8_t* pixels, std::size_t row_bytes) {
    // The request names an offset into the segment: the pixels start it.
    a.shm.shmaddr = reinterpret_cast<char*>(pixels);
    a.image->data = a.shm.shmaddr;
    read = XShmGetImage(display_, static_cast<Drawable>(drawable_), a.image, x, y, AllPlanes) != 0;
    if (read && overlay) overlay(pixels, row_bytes);
  });
  return read ? ReadResult::kRead : ReadResult::kFailed;
}

bool X11TextureReader::Attach(const std::shared_ptr<CpuTexture>& texture) {
  attachment_ = std::make_unique<Attachment>();
  Attachment& a = *attachment_;
  a.texture = texture;
  // Holds until the attach is proven: after an early return Read answers from it, and Detach sends
  // no detach.
  a.refused = true;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, static_cast<Window>(drawable_), &attributes)) return false;
  const TextureDesc desc = texture->Desc();
  a.shm.shmid = *texture->SharedMemoryId();
  a.shm.readOnly = False;
  a.image = XShmCreateImage(display_, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr,
                            &a.shm, desc.width, desc.height);
  // The server writes rows at the image's own pitch, so both must agree: 100 pixels of 4 bytes
  // give 400, and a texture row of 448 is turned down.
  if (a.image == nullptr || a.image->bits_per_pixel != 32 ||
      static_cast<std::size_t>(a.image->bytes_per_line) != texture->RowBytes()) {
    return false;
  }
  // The attach is answered only by an error, if any: the sync brings it in.
  X11ErrorTrap::Take(display_);
  if (!XShmAttach(display_, &a.shm)) return false;
  XSync(display_, False);
  if (X11ErrorTrap::Take(display_) != 0) {
    a.shm.shmseg = 0;  // nothing to detach
    return false;
  }
  a.refused = false;
  return true;
}

// The server's attachment keeps the segment's memory in being after the texture is gone, until it
// is detached.
void X11TextureReader::DropExpired() {
  if (attachment_ && attachment_->texture.expired()) Detach();
}

void X11TextureReader::Detach() {
  if (!attachment_) return;
  Attachment& a = *attachment_;
  if (a.image != nullptr) {
    // XDestroyImage frees the data pointer it finds.
    a.image->data = nullptr;  // the segment is the texture's
    XDestroyImage(a.image);
  }
  if (!a.refused) {
    XShmDetach(display_, &a.shm);
    XSync(display_, False);
  }
  attachment_.reset();
}

}  // namespace Zephorama::platform
