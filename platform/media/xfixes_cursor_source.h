#pragma once
// The cursor of an X display through the XFixes extension: the cursor
// serial is the handle, the server's cursor image the one frame of a shape.
// X has no "hidden" state of its own: a cursor whose image is fully
// transparent counts as not showing.
#include <memory>
#include <mutex>

#include "platform/media/cursor_source.h"

namespace Zephorama::platform {

class XFixesCursorSource : public CursorSource {
 public:
  // Nothing when the display cannot be opened or lacks XFixes.
  static std::unique_ptr<XFixesCursorSource> Open(const std::string& display_name);
  ~XFixesCursorSource() override;

  std::optional<CursorState> Query() override;
  std::optional<CursorShape> Shape(std::uint64_t handle) override;
  ScreenSize Screen() override;

 private:
  struct Display;
  explicit XFixesCursorSource(std::unique_ptr<Display> display);
  bool Refresh();

  std::mutex lock_;
  std::unique_ptr<Display> display_;       // set at construction; its requests go under lock_
  std::optional<CursorShape> last_shape_;  // guarded by lock_
  std::uint64_t last_handle_ = 0;          // guarded by lock_
};

}  // namespace Zephorama::platform
