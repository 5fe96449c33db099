#include "platform/media/desktop_duplication.h"

#include <cstdlib>

#include "platform/media/x11_duplication.h"
#include "platform/media/x11_window_duplication.h"

namespace Zephorama::platform {

DuplicationOpening OpenDesktopDuplication() {
  DuplicationOpening opening;
  if (!DisplayConfigured()) {
    opening.failure = "no X display is configured (DISPLAY is not set)";
    return opening;
  }
  opening.duplication = X11Duplication::Open(std::getenv("DISPLAY"), &opening.failure);
  return opening;
}

bool DisplayConfigured() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr && name[0] != '\0';
}

std::unique_ptr<DesktopDuplication> OpenWindowDuplication(std::uint64_t window) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return nullptr;
  return X11WindowDuplication::Open(name, window);
}

}  // namespace Zephorama::platform
