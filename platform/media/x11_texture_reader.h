#pragma once
// Reads an area of an X drawable straight into a texture whose pixels are in
// shared memory: the X server writes the picture into the texture's own
// segment, so no copy of it passes through this process. The segment is
// attached to the server once, and detached when another texture takes its
// place, when its texture is gone, or when this reader ends. The connection
// is the owner's and must outlive this object.
#include <cstdint>
#include <memory>

#include "platform/media/cpu_texture.h"

struct _XDisplay;

namespace Zephorama::platform {

class X11TextureReader {
 public:
  enum class ReadResult {
    kRead,
    kNotShared,  // the texture is not in shared memory, or the server cannot attach it
    kFailed,     // the server did not give the picture
  };

  X11TextureReader(_XDisplay* display, unsigned long drawable);
  ~X11TextureReader();

  X11TextureReader(const X11TextureReader&) = delete;
  X11TextureReader& operator=(const X11TextureReader&) = delete;

  // Reads the drawable's area at (x, y), of the texture's size, into the
  // texture, then runs `overlay` over it within the same write.
  ReadResult Read(const std::shared_ptr<CpuTexture>& texture, int x, int y, const CpuTexture::WriteFunction& overlay);
  // Detaches the segment of a texture that is gone.
  void DropExpired();
  // Detaches the attached segment, if any (syncs the connection).
  void Detach();

 private:
  struct Attachment;

  // Attaches the texture's segment; false when the server refuses it.
  bool Attach(const std::shared_ptr<CpuTexture>& texture);

  _XDisplay* display_;
  unsigned long drawable_;
  std::unique_ptr<Attachment> attachment_;
};

}  // namespace Zephorama::platform
