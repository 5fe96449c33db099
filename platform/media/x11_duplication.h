#pragma once
// Duplication of an X11 display's root window: the image is read through a
// shared-memory segment (XShm), damage reports (XDamage) tell a new image
// from none and how many pictures were painted since the last image, and the
// pointer's shape comes from XFixes. Deferred reads put the image straight
// into a texture in shared memory. The pointer's place
// is polled while waiting, so a move alone also ends a wait. A change of the
// root window's size reports access lost.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/desktop_duplication.h"

namespace Zephorama::platform {

class X11Duplication : public DesktopDuplication {
 public:
  // Null when the display does not open or lacks XShm, XDamage or XFixes, or
  // its root window is not 32 bits per pixel; then `failure`, when given,
  // says which.
  static std::unique_ptr<X11Duplication> Open(const std::string& display_name, std::string* failure = nullptr);
  ~X11Duplication() override;

  X11Duplication(const X11Duplication&) = delete;
  X11Duplication& operator=(const X11Duplication&) = delete;

  AcquiredFrame AcquireNextFrame(std::chrono::milliseconds timeout) override;
  void ReleaseFrame() override {}
  std::optional<PointerShapeInfo> GetFramePointerShape(std::uint8_t* buffer, std::size_t buffer_size) override;
  OutputDescription Description() const override;
  std::string BackendName() const override { return "x11"; }
  // Later images are read at ReadImageInto: straight into a texture in
  // shared memory, through this duplication's own segment into any other.
  ImageReads DeferImageReads() override;
  ImageReadResult ReadImageInto(const AcquiredFrame& frame, const std::shared_ptr<CpuTexture>& texture,
                                const CpuTexture::WriteFunction& overlay) override;

 private:
  struct Connection;
  explicit X11Duplication(std::unique_ptr<Connection> connection);

  // Reads the queued events into the change flags.
  void DrainEvents();
  std::optional<AcquiredFrame> TakeChanges();

  std::unique_ptr<Connection> x_;
};

}  // namespace Zephorama::platform
