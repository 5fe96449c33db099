#pragma once
// A bus of up to four virtual game pads: uinput pads with the ids of a wired
// Xbox 360 controller and rumble support (a recording bus stands in for
// tests). Rumble the game asks of a pad comes back through the rumble
// handler, on the bus's own thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Zephorama::platform {

constexpr std::uint16_t kX360VendorId = 0x045E;
constexpr std::uint16_t kX360ProductId = 0x028E;
constexpr int kPadBusSlots = 4;

// One controller report, in XInput's layout and button bits.
struct PadReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
};

// Pad slot, large and small motor levels (0 to 255) and LED number.
using PadRumbleHandler = std::function<void(int pad, std::uint8_t large, std::uint8_t small, std::uint8_t led)>;

class PadBus {
 public:
  virtual ~PadBus() = default;
  virtual bool Connect() = 0;
  virtual void Disconnect() = 0;
  virtual bool Plug(int pad) = 0;
  virtual void Unplug(int pad) = 0;
  virtual bool IsAttached(int pad) const = 0;
  virtual bool Update(int pad, const PadReport& report) = 0;
  // The controller number the game sees for a plugged pad.
  virtual std::optional<int> UserIndex(int pad) const = 0;
  // Set before pads are plugged; replaced or cleared only while none is.
  virtual void SetRumbleHandler(PadRumbleHandler handler) = 0;
  virtual std::string BackendName() const = 0;
};

// The uinput bus; nothing when /dev/uinput cannot be written
// (UinputDevice::WhyUnusable says why).
std::unique_ptr<PadBus> OpenPadBus();

}  // namespace Zephorama::platform
