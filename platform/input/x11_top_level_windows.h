#pragma once
// Top-level windows of an X display: the root's children, and one level
// below them for window managers that put a frame around each client.
#include <mutex>

#include "platform/input/top_level_windows.h"

namespace Zephorama::platform {

class X11TopLevelWindows : public TopLevelWindows {
 public:
  // Nothing when the display cannot be opened (empty name: DISPLAY).
  static std::unique_ptr<X11TopLevelWindows> Open(const std::string& display_name = {});
  ~X11TopLevelWindows() override;

  std::optional<std::uint64_t> Find(const std::string& window_class, const std::string& title) override;
  bool Exists(std::uint64_t window) override;

 private:
  explicit X11TopLevelWindows(void* display) : display_(display) {}
  bool Matches(unsigned long window, const std::string& window_class, const std::string& title);  // under lock_

  std::mutex lock_;
  void* display_;  // Display*; set at construction, every request on it goes under lock_
};

}  // namespace Zephorama::platform
