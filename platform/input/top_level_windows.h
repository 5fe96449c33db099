#pragma once
// Top-level windows looked up by their class and title, as a watch for a
// game's companion windows needs them. An empty class or title matches any.
// Backends: X11 on the configured display, or none (finds nothing) when no
// display is configured.
#include <memory>
#include <optional>
#include <string>

#include <cstdint>

namespace Zephorama::platform {

// 0 is no window.
class TopLevelWindows {
 public:
  virtual ~TopLevelWindows() = default;
  // The first top-level window (in stacking order, bottom first) whose class
  // (WM_CLASS name or class) and title (WM_NAME) match.
  virtual std::optional<std::uint64_t> Find(const std::string& window_class, const std::string& title) = 0;
  virtual bool Exists(std::uint64_t window) = 0;
};

std::unique_ptr<TopLevelWindows> OpenTopLevelWindows();

}  // namespace Zephorama::platform
