/*
 * Keeps the layout names and the index of the current one under one mutex; switching finds a name
 * or appends it, and none is removed after construction, so the index stays valid.
 */
#include "platform/input/keyboard_layout_table.h"

#include <algorithm>
#include <utility>

namespace Zephorama::platform {

KeyboardLayoutTable::KeyboardLayoutTable(std::vector<std::string> names) : names_(std::move(names)) {
  // Names past the fourth are dropped.
  if (names_.size() > kMaxLayouts) names_.resize(kMaxLayouts);
}

std::vector<KeyboardLayout> KeyboardLayoutTable::List() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<KeyboardLayout> list;
  for (std::size_t i = 0; i < names_.size(); ++i) list.push_back({names_[i], i == current_});
  return list;
}

LayoutChange KeyboardLayoutTable::Activate(const std::string& name) {
  if (!IsLayoutName(name)) return LayoutChange::kUnknownLayout;
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = std::find(names_.begin(), names_.end(), name);
  if (found == names_.end()) {
    // With four names held, a fifth is refused and the current layout stays.
    if (names_.size() >= kMaxLayouts) return LayoutChange::kNoRoom;
    names_.push_back(name);
    current_ = names_.size() - 1;
  } else {
    current_ = static_cast<std::size_t>(found - names_.begin());
  }
  return LayoutChange::kDone;
}

}  // namespace Zephorama::platform
