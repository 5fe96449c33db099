/*
 * Drives up to four virtual pads over one pad bus. Connect has to succeed before Plug, which needs
 * a bus, and before reports, which are refused until then. Rumble travels the other way, from the
 * bus through OnRumble to the notification function. Release undoes the connection once, so the
 * destructor does nothing more after an explicit call.
 */
#include "GameProxy/ViGEmGamepad.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/input/input_device_list.h"

namespace Zephorama::GAMESERVER {
namespace {

constexpr std::chrono::milliseconds kRetryPause{6};

platform::PadReport ToPadReport(const XInputGamepadState& state) {
  platform::PadReport report;
  report.buttons = state.buttons;
  report.left_trigger = state.left_trigger;
  report.right_trigger = state.right_trigger;
  report.thumb_lx = state.thumb_lx;
  report.thumb_ly = state.thumb_ly;
  report.thumb_rx = state.thumb_rx;
  report.thumb_ry = state.thumb_ry;
  return report;
}

}  // namespace

ViGEmGamepad::ViGEmGamepad(std::unique_ptr<platform::PadBus> bus) : bus_(std::move(bus)) {}

ViGEmGamepad::~ViGEmGamepad() { Release(); }

int ViGEmGamepad::CountRealX360Pads() {
  return platform::CountInputDevices(platform::kX360VendorId, platform::kX360ProductId);
}

bool ViGEmGamepad::Connect() {
  if (connected_) return true;
  if (!bus_) return false;
  // Set before connecting, so that a rumble request arriving right after the connection already
  // finds its handler.
  bus_->SetRumbleHandler([this](int pad, std::uint8_t large, std::uint8_t small, std::uint8_t led) {
    OnRumble(pad, large, small, led);
  });
  if (!bus_->Connect()) return false;
  connected_ = true;
  return true;
}

bool ViGEmGamepad::Plug(int count) {
  const int pads = std::min(count, kPads);
  for (int pad = 0; pad < pads; ++pad) {
    // Attached pads are kept, so a repeated call adds just the missing ones. A failure leaves the
    // pads plugged before it in place.
    if (bus_->IsAttached(pad)) continue;
    if (!bus_->Plug(pad)) return false;
  }
  return true;
}

void ViGEmGamepad::ResetAll() {
  for (int pad = 0; pad < kPads; ++pad) SetX360GamepadState(pad, XInputGamepadState{});
}

void ViGEmGamepad::SetNotification(Notification notification) {
  std::lock_guard<std::mutex> guard(notification_lock_);
  notification_ = std::move(notification);
}

bool ViGEmGamepad::SetX360GamepadState(int index, const XInputGamepadState& report) {
  if (index < 0 || index >= kPads || !connected_) return false;
  // An unplugged pad counts as success and its report is dropped; false is left for a bad index,
  // no connection or an update that failed twice.
  if (!bus_->IsAttached(index)) return true;
  const platform::PadReport pad_report = ToPadReport(report);
  if (bus_->Update(index, pad_report)) return true;
  std::this_thread::sleep_for(kRetryPause);
  return bus_->Update(index, pad_report);
}

void ViGEmGamepad::OnRumble(int pad, std::uint8_t large, std::uint8_t small, std::uint8_t led) {
  const std::optional<int> user_index = bus_->UserIndex(pad);
  if (!user_index) return;
  std::lock_guard<std::mutex> guard(notification_lock_);
  // The scale maps a byte to the full range: 255 * 257 = 65535. The call runs under the lock, so
  // the function must not call SetNotification or Release, which would lock the same mutex again.
  if (notification_) notification_(*user_index, large * kMotorScale, small * kMotorScale, led);
}

void ViGEmGamepad::Release() {
  if (!connected_) return;
  // Comes before the unplugging: it waits for a notification in progress, and later rumble from
  // the pads being removed finds no function.
  SetNotification(nullptr);
  for (int pad = 0; pad < kPads; ++pad) {
    if (bus_->IsAttached(pad)) bus_->Unplug(pad);
  }
  bus_->Disconnect();
  connected_ = false;
}

}  // namespace Zephorama::GAMESERVER
