#pragma once
// Virtual pads as uinput devices with a wired Xbox 360 controller's ids and
// rumble effects. A thread answers the kernel's effect uploads and turns
// played rumble effects into rumble notices.
#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/input/pad_bus.h"
#include "platform/uinput_device.h"

namespace Zephorama::platform {

class UinputPadBus : public PadBus {
 public:
  UinputPadBus() = default;
  ~UinputPadBus() override;

  bool Connect() override;
  void Disconnect() override;
  bool Plug(int pad) override;
  void Unplug(int pad) override;
  bool IsAttached(int pad) const override;
  bool Update(int pad, const PadReport& report) override;
  std::optional<int> UserIndex(int pad) const override;
  void SetRumbleHandler(PadRumbleHandler handler) override;
  std::string BackendName() const override { return "uinput"; }

 private:
  void WatchRumble();
  void ReadRumble(int pad, int fd);

  mutable std::mutex lock_;
  bool connected_ = false;                                      // guarded by lock_
  std::array<std::optional<UinputDevice>, kPadBusSlots> pads_;  // guarded by lock_
  PadRumbleHandler handler_;                                    // guarded by lock_
  std::atomic<bool> watching_{false};
  std::thread watch_;  // started under lock_; Disconnect joins it without the lock
};

}  // namespace Zephorama::platform
