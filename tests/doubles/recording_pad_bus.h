#pragma once
// A pad bus for tests: keeps every report sent to a plugged pad, in order;
// tests raise rumble requests and failures on it.
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/input/pad_bus.h"

namespace Zephorama::platform {

class RecordingPadBus : public PadBus {
 public:
  bool Connect() override;
  void Disconnect() override;
  bool Plug(int pad) override;
  void Unplug(int pad) override;
  bool IsAttached(int pad) const override;
  bool Update(int pad, const PadReport& report) override;
  std::optional<int> UserIndex(int pad) const override;
  void SetRumbleHandler(PadRumbleHandler handler) override;
  std::string BackendName() const override { return "recording"; }

  // What the game would ask of a pad; false when the pad is not plugged.
  bool RaiseRumble(int pad, std::uint8_t large, std::uint8_t small);
  std::vector<std::pair<int, PadReport>> Updates() const;
  bool Connected() const;

  void FailConnect(bool fail) { fail_connect_ = fail; }
  void FailPlug(int pad) { fail_plug_ = pad; }
  void FailUpdates(int count) { failing_updates_ = count; }

 private:
  bool fail_connect_ = false;
  // Set by the test before the bus is used, read under lock_ afterwards.
  int fail_plug_ = -1;
  int failing_updates_ = 0;
  mutable std::mutex lock_;
  bool connected_ = false;                          // guarded by lock_
  std::array<bool, kPadBusSlots> attached_{};       // guarded by lock_
  std::vector<std::pair<int, PadReport>> updates_;  // guarded by lock_
  PadRumbleHandler handler_;                        // guarded by lock_
};

}  // namespace Zephorama::platform
