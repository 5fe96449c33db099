#include "platform/media/desktop_duplication.h"

#include <cstdlib>

#include "platform/media/synthetic_desktop.h"
#include "platform/media/x11_duplication.h"

namespace Zephorama::platform {

std::unique_ptr<DesktopDuplication> OpenDesktopDuplication() {
  const char* name = std::getenv("DISPLAY");
  if (name != nullptr && name[0] != '\0') {
    if (std::unique_ptr<X11Duplication> x = X11Duplication::Open(name)) return x;
  }
  return SyntheticDesktop::ProcessDesktop()->Duplicate();
}

}  // namespace Zephorama::platform
