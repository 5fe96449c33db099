#pragma once
// The outputs of an X display through RandR 1.2: each output is a device
// (attached when connected and driven by a CRTC), described by the name of
// the provider that owns it, or by its own name when there is none.
#include <memory>
#include <mutex>

#include "platform/media/display_modes.h"

struct _XDisplay;

namespace Zephorama::platform {

class XRandrDisplay : public DisplayModes {
 public:
  // Empty when the display cannot be opened or offers no RandR 1.2.
  static std::unique_ptr<XRandrDisplay> Open(const std::string& display_name);
  ~XRandrDisplay() override;

  XRandrDisplay(const XRandrDisplay&) = delete;
  XRandrDisplay& operator=(const XRandrDisplay&) = delete;

  std::vector<DisplayDevice> Devices() override;
  std::optional<DisplaySize> CurrentSize(const std::string& device) override;
  std::string CurrentSizeFailure(const std::string& device) override;
  std::vector<DisplaySize> OfferedSizes(const std::string& device) override;
  DisplayChangeResult ChangeSize(const std::string& device, DisplaySize size) override;
  std::string BackendName() const override { return "xrandr"; }

 private:
  explicit XRandrDisplay(_XDisplay* display);

  std::mutex lock_;  // one request sequence at a time on the connection
  _XDisplay* display_;  // set at construction; every request on it goes under lock_
};

}  // namespace Zephorama::platform
