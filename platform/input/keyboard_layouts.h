#pragma once
// The keyboard layouts of the desktop: the installed ones in order with the
// one in use marked, and switching to a layout (installing it first when it
// is missing). Layouts are named by their XKB names ("us", "jp"). Backends:
// the XKB groups of the configured X display, or a table in memory.
#include <memory>
#include <string>
#include <vector>

namespace Zephorama::platform {

struct KeyboardLayout {
  std::string name;
  bool current = false;
};

// Layout names are XKB symbol file names: lower-case letters, digits, '_'
// and '-'; anything else names no layout.
inline bool IsLayoutName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

enum class LayoutChange { kDone, kNoRoom, kUnknownLayout, kFailed };

class KeyboardLayouts {
 public:
  // XKB has room for four groups.
  static constexpr std::size_t kMaxLayouts = 4;

  virtual ~KeyboardLayouts() = default;
  virtual std::vector<KeyboardLayout> List() = 0;
  virtual LayoutChange Activate(const std::string& name) = 0;
  // "xkb" or "table".
  virtual std::string BackendName() const = 0;
};

// XKB when DISPLAY names a display that can be opened; else a table that
// holds "us".
std::unique_ptr<KeyboardLayouts> OpenKeyboardLayouts();

}  // namespace Zephorama::platform
