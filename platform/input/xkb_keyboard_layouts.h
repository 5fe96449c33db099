#pragma once
// Keyboard layouts as the XKB groups of an X display: the layout names come
// from the display's rules property, the one in use is the locked group. A
// layout that is not installed is added as a new group by compiling the
// keymap from the display's own rules with the longer layout list.
#include <memory>
#include <mutex>

#include "platform/input/keyboard_layouts.h"

namespace Zephorama::platform {

class XkbKeyboardLayouts : public KeyboardLayouts {
 public:
  // Nothing when the display cannot be opened or lacks XKB (empty: DISPLAY).
  static std::unique_ptr<XkbKeyboardLayouts> Open(const std::string& display_name = {});
  ~XkbKeyboardLayouts() override;

  std::vector<KeyboardLayout> List() override;
  LayoutChange Activate(const std::string& name) override;
  std::string BackendName() const override { return "xkb"; }

 private:
  explicit XkbKeyboardLayouts(void* display) : display_(display) {}
  LayoutChange AddLayout(const std::string& name);  // under lock_

  std::mutex lock_;
  void* display_;  // Display*; set at construction, every request on it goes under lock_
};

}  // namespace Zephorama::platform
