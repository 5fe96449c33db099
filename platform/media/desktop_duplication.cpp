/*
 * Copies an acquired desktop picture into a texture and opens the X11 backends for the display
 * that DISPLAY names. The shared ReadImageInto checks the frame and the texture's size, then
 * copies through CopyDesktopImage inside one texture write. The environment is read anew at each
 * opening, and an empty DISPLAY counts as unset.
 */
#include "platform/media/desktop_duplication.h"

#include <cstdlib>
#include <cstring>

#include "platform/media/x11_duplication.h"
#include "platform/media/x11_window_duplication.h"

namespace Zephorama::platform {

void CopyDesktopImage(const DesktopImage& image, std::uint8_t* pixels, std::size_t row_bytes) {
  const std::size_t used = std::size_t{image.width} * CpuTexture::kBytesPerPixel;
  // One memcpy is enough only when both sides have the same stride and no padding. A picture 1366
  // pixels wide uses 5464 bytes per row; with a source stride of 5504 it goes row by row and the
  // padding is left out.
  if (row_bytes == image.row_bytes && used == row_bytes) {
    std::memcpy(pixels, image.pixels, row_bytes * image.height);
    return;
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(pixels + y * row_bytes, image.pixels + y * image.row_bytes, used);
  }
}

ImageReadResult DesktopDuplication::ReadImageInto(const AcquiredFrame& frame,
                                                  const std::shared_ptr<CpuTexture>& texture,
                                                  const CpuTexture::WriteFunction& overlay) {
  // A frame that gives only its size ends here, so a backend that defers its reads needs its own
  // override.
  if (frame.image.pixels == nullptr) return ImageReadResult::kFailed;
  if (!texture || texture->Desc() != TextureDesc{frame.image.width, frame.image.height}) {
    return ImageReadResult::kSizeMismatch;
  }
  texture->Write([&](std::uint8_t* pixels, std::size_t row_bytes) {
    CopyDesktopImage(frame.image, pixels, row_bytes);
    if (overlay) overlay(pixels, row_bytes);
  });
  return ImageReadResult::kRead;
}

DuplicationOpening OpenDesktopDuplication() {
  DuplicationOpening opening;
  if (!DisplayConfigured()) {
    opening.failure = "no X display is configured (DISPLAY is not set)";
    return opening;
  }
  opening.duplication = X11Duplication::Open(std::getenv("DISPLAY"), &opening.failure);
  return opening;
}

bool DisplayConfigured() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr && name[0] != '\0';
}

std::unique_ptr<DesktopDuplication> OpenWindowDuplication(std::uint64_t window) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return nullptr;
  return X11WindowDuplication::Open(name, window);
}

}  // namespace Zephorama::platform
