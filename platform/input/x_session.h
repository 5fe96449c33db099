#pragma once
// What the input side reads of and does on the X display named by DISPLAY:
// the screen size, the pointer position, pointer warps and lock-key lights.
#include <cstdint>
#include <memory>
#include <optional>

typedef struct _XDisplay Display;

namespace Zephorama::platform {

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

enum class LockKey { kCapsLock, kNumLock, kScrollLock };

class XSession {
 public:
  // Nothing when no display can be opened.
  static std::unique_ptr<XSession> Open();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  ScreenPoint ScreenSize() const;
  std::optional<ScreenPoint> PointerPosition() const;
  void WarpPointer(ScreenPoint point) const;
  std::optional<bool> LockKeyOn(LockKey key) const;

 private:
  explicit XSession(Display* display) : display_(display) {}
  Display* display_;
};

}  // namespace Zephorama::platform
