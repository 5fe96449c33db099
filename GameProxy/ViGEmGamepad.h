#pragma once
// The virtual game pads: connects to the pad bus, plugs one to four pads,
// sends controller reports and passes the game's rumble requests on to the
// notification function, with the motor levels as 0 to 65535. Without a bus
// the pads are switched off: nothing connects and every report is refused.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "GameProxy/ProxyInputRecords.h"
#include "platform/input/pad_bus.h"

namespace Zephorama::GAMESERVER {

class ViGEmGamepad {
 public:
  // User index, large motor, small motor (0 to 65535 each), LED number.
  using Notification = std::function<void(int user_index, int large, int small, int led)>;

  static constexpr int kPads = 4;
  static constexpr int kMotorScale = 257;

  // `bus` may be null: the pads are then switched off.
  explicit ViGEmGamepad(std::unique_ptr<platform::PadBus> bus);
  ~ViGEmGamepad();

  static int CountRealX360Pads();
  bool Connect();
  bool Plug(int count);
  void ResetAll();
  void SetNotification(Notification notification);
  bool SetX360GamepadState(int index, const XInputGamepadState& report);
  bool IsConnected() const { return connected_; }
  bool SwitchedOff() const { return bus_ == nullptr; }
  void Release();

  platform::PadBus& Bus() { return *bus_; }

 private:
  void OnRumble(int pad, std::uint8_t large, std::uint8_t small, std::uint8_t led);

  std::unique_ptr<platform::PadBus> bus_;
  bool connected_ = false;
  // Held while the notification function is called, set or cleared, so
  // that it is never called once Release has cleared it.
  std::mutex notification_lock_;
  Notification notification_;  // guarded by notification_lock_
};

}  // namespace Zephorama::GAMESERVER
