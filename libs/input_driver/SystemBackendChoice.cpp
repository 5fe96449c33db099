// The machine's injection: XTest on the X display that DISPLAY names (the
// game's screen); without a display, uinput where /dev/uinput can be
// written. Nothing else: input that cannot be injected must not look as if
// it was.
#include <cstdlib>
#include <string>

#include "libs/input_driver/BackendChoice.h"
#include "libs/input_driver/UinputBackend.h"
#include "libs/input_driver/XTestBackend.h"
#include "platform/uinput_device.h"

namespace dd32 {
namespace {

// The absolute range of a uinput pointer when no display tells the size.
constexpr int kUinputScreenWidth = 1920;
constexpr int kUinputScreenHeight = 1080;

}  // namespace

BackendOpening OpenInjectionBackend() {
  BackendOpening opening;
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    opening.backend = XTestBackend::Open();
    if (!opening.backend) {
      opening.failure = std::string("the X display ") + display + " does not open or lacks the XTEST extension";
    }
    return opening;
  }
  if (const std::optional<std::string> unusable = Zephorama::platform::UinputDevice::WhyUnusable()) {
    opening.failure = "no X display is configured (DISPLAY is not set) and " + *unusable;
    return opening;
  }
  opening.backend = UinputBackend::Open(kUinputScreenWidth, kUinputScreenHeight);
  if (!opening.backend) opening.failure = "the uinput keyboard and pointer cannot be created";
  return opening;
}

}  // namespace dd32
