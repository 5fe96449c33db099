#pragma once
// Characters posted to one window (the game's), not to whatever window has
// the focus: each character arrives as a key press and release addressed to
// that window. Backends: X11 (events sent to the window) or none (every post
// fails) when no display can be opened.
#include <cstdint>
#include <memory>
#include <string>

namespace Zephorama::platform {

enum class PostResult { kDone, kNoWindow, kFailed };

class WindowKeyPoster {
 public:
  virtual ~WindowKeyPoster() = default;
  // One Unicode character (not a surrogate, not a control character).
  virtual PostResult PostCharacter(std::uint64_t window, char32_t character) = 0;
  // The backspace key, pressed and released.
  virtual PostResult PostBackspace(std::uint64_t window) = 0;
  // "x11" or "none" (a test's own poster names itself).
  virtual std::string BackendName() const = 0;
};

// X11 when DISPLAY names a display that can be opened; else none.
std::unique_ptr<WindowKeyPoster> OpenWindowKeyPoster();

}  // namespace Zephorama::platform
