#pragma once
// Duplication of one X11 window: the window is redirected off screen
// (XComposite, automatic mode, so it still shows), its backing pixmap is read
// through a shared-memory segment (XShm), damage reports (XDamage) tell a new
// image from none, and the pointer comes from XFixes, in the window's
// coordinates. A new window size is followed by naming the new pixmap; the
// window's destruction reports access lost. While the window is unmapped
// nothing is delivered.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/desktop_duplication.h"
#include "platform/media/window_system.h"

namespace Zephorama::platform {

class X11WindowDuplication : public DesktopDuplication {
 public:
  // Null when the display does not open, lacks Composite 0.2, XShm, XDamage
  // or XFixes 2, or the window does not exist, is not shown or is not 32 bits
  // per pixel.
  static std::unique_ptr<X11WindowDuplication> Open(const std::string& display_name, WindowId window);
  ~X11WindowDuplication() override;

  X11WindowDuplication(const X11WindowDuplication&) = delete;
  X11WindowDuplication& operator=(const X11WindowDuplication&) = delete;

  AcquiredFrame AcquireNextFrame(std::chrono::milliseconds timeout) override;
  void ReleaseFrame() override {}
  std::optional<PointerShapeInfo> GetFramePointerShape(std::uint8_t* buffer, std::size_t buffer_size) override;
  OutputDescription Description() const override;
  std::string BackendName() const override { return "x11-window"; }

 private:
  struct Connection;
  explicit X11WindowDuplication(std::unique_ptr<Connection> connection);

  void DrainEvents();
  std::optional<AcquiredFrame> TakeChanges();

  std::unique_ptr<Connection> x_;
};

}  // namespace Zephorama::platform
