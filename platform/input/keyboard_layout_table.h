#pragma once
// Keyboard layouts kept in memory, for machines without a display: a layout
// that is switched to is added when missing, as the desktop would load it.
#include <mutex>

#include "platform/input/keyboard_layouts.h"

namespace Zephorama::platform {

class KeyboardLayoutTable : public KeyboardLayouts {
 public:
  // The first of `names` is the one in use.
  explicit KeyboardLayoutTable(std::vector<std::string> names = {"us"});

  std::vector<KeyboardLayout> List() override;
  LayoutChange Activate(const std::string& name) override;
  std::string BackendName() const override { return "table"; }

 private:
  std::mutex lock_;
  std::vector<std::string> names_;  // guarded by lock_
  std::size_t current_ = 0;         // guarded by lock_
};

}  // namespace Zephorama::platform
