#pragma once
// The displays of the game host and their modes: list the display devices,
// read a device's current and offered sizes, switch a device to a size.
// Backends: XRandR on the configured X display, or an in-memory table when
// no display is configured.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zephorama::platform {

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplaySize& other) const { return width == other.width && height == other.height; }
};

// State flags of a device.
constexpr std::uint32_t kDisplayAttachedToDesktop = 0x1;
constexpr std::uint32_t kDisplayPrimary = 0x4;

struct DisplayDevice {
  std::string name;         // how the backend addresses the device
  std::string description;  // the adapter's description, shared by its outputs
  std::uint32_t state_flags = 0;
};

enum class DisplayChangeResult { kChanged, kNoSuchMode, kNoSuchDevice, kFailed };

class DisplayModes {
 public:
  virtual ~DisplayModes() = default;

  // Every device, in the backend's order.
  virtual std::vector<DisplayDevice> Devices() = 0;
  // Empty when the device's current mode cannot be read.
  virtual std::optional<DisplaySize> CurrentSize(const std::string& device) = 0;
  // Why CurrentSize of the device is empty, for the log.
  virtual std::string CurrentSizeFailure(const std::string& /*device*/) { return "the current mode cannot be read"; }
  // The sizes of every mode the device offers, in its own order (repeats kept).
  virtual std::vector<DisplaySize> OfferedSizes(const std::string& device) = 0;
  virtual DisplayChangeResult ChangeSize(const std::string& device, DisplaySize size) = 0;
  // "xrandr" or "table".
  virtual std::string BackendName() const = 0;
};

// The display modes of the display DISPLAY names, or why there are none.
struct DisplayModesOpening {
  std::unique_ptr<DisplayModes> modes;
  // Empty when `modes` opened, or when DISPLAY is not set: the agent then
  // has no screen and says so at its start.
  std::string failure;
};

// XRandR on the display DISPLAY names; nothing without DISPLAY, and nothing
// with the reason when the display does not open or offers no RandR 1.2. No
// stand-in takes its place (the in-memory table is for tests).
DisplayModesOpening OpenDisplayModes();

}  // namespace Zephorama::platform
