#pragma once
// Characters sent to one X window as key events. A character that no key of
// the keymap yields is given to a spare key code first (one with no symbol),
// which keeps it afterwards; the spare codes are reused in turn.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/input/window_key_poster.h"

namespace Zephorama::platform {

class X11WindowKeyPoster : public WindowKeyPoster {
 public:
  // Nothing when the display cannot be opened (empty name: DISPLAY).
  static std::unique_ptr<X11WindowKeyPoster> Open(const std::string& display_name = {});
  ~X11WindowKeyPoster() override;

  PostResult PostCharacter(std::uint64_t window, char32_t character) override;
  PostResult PostBackspace(std::uint64_t window) override;
  std::string BackendName() const override { return "x11"; }

 private:
  explicit X11WindowKeyPoster(void* display);
  // The key code and shift state that yield `keysym`; 0 when none can.
  std::pair<unsigned, unsigned> KeyFor(unsigned long keysym);  // under lock_
  PostResult SendKey(std::uint64_t window, unsigned keycode, unsigned state);  // under lock_

  std::mutex lock_;
  void* display_;  // Display*; set at construction, every request on it goes under lock_
  std::vector<unsigned> spare_codes_;  // guarded by lock_
  std::size_t next_spare_ = 0;         // guarded by lock_
};

}  // namespace Zephorama::platform
