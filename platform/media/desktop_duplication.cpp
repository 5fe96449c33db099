#include "platform/media/desktop_duplication.h"

#include <cstdlib>

#include "platform/media/synthetic_desktop.h"
#include "platform/media/x11_duplication.h"
#include "platform/media/x11_window_duplication.h"

namespace Zephorama::platform {

std::unique_ptr<DesktopDuplication> OpenDesktopDuplication() {
  const char* name = std::getenv("DISPLAY");
  if (name != nullptr && name[0] != '\0') {
    if (std::unique_ptr<X11Duplication> x = X11Duplication::Open(name)) return x;
  }
  return SyntheticDesktop::ProcessDesktop()->Duplicate();
}

std::unique_ptr<DesktopDuplication> OpenWindowDuplication(std::uint64_t window) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return nullptr;
  return X11WindowDuplication::Open(name, window);
}

}  // namespace Zephorama::platform
