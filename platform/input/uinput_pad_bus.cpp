/*
 * Presents plugged pad slots to the kernel as uinput gamepads, writes reports to them as input
 * events and hands rumble back through a handler. Connect opens the bus and starts the watch
 * thread, Plug then creates a device in a slot, Update writes to it, and Disconnect ends the
 * thread before it drops the devices. Callers and the watch thread share the pad table and the
 * handler under one mutex. The thread lets go of that mutex while it polls and while it runs the
 * handler.
 */
#include "platform/input/uinput_pad_bus.h"

#include <linux/input.h>
#include <poll.h>

#include <vector>

#include "platform/agent_thread.h"

namespace Zephorama::platform {
namespace {

constexpr int kWatchPaceMs = 100;
constexpr std::uint32_t kEffectSlots = 16;
// 65535 / 257 is exactly 255, so full magnitude gives the full level; 32768 gives 127.
constexpr int kMotorScale = 257;  // 16-bit effect magnitude to 8-bit level

// XInput button bit -> input event key, in the kernel's Xbox pad layout.
constexpr std::pair<std::uint16_t, std::uint16_t> kButtons[] = {
    {0x0010, BTN_START}, {0x0020, BTN_SELECT}, {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR},
    {0x0100, BTN_TL},    {0x0200, BTN_TR},     {0x1000, BTN_SOUTH},  {0x2000, BTN_EAST},
    {0x4000, BTN_NORTH}, {0x8000, BTN_WEST},
};
constexpr std::uint16_t kDpadUp = 0x0001, kDpadDown = 0x0002, kDpadLeft = 0x0004, kDpadRight = 0x0008;

UinputSetup PadSetup(int pad) {
  UinputSetup setup;
  setup.name = "Microsoft X-Box 360 pad " + std::to_string(pad);
  setup.vendor = kX360VendorId;
  setup.product = kX360ProductId;
  for (const auto& [bit, key] : kButtons) setup.keys.push_back(key);
  setup.keys.push_back(BTN_MODE);
  // These ranges have to cover what Update emits: signed 16-bit sticks, 0 to 255 triggers and the
  // -1, 0 or 1 that Axis yields for the hat.
  setup.absolute_axes = {{ABS_X, -32768, 32767}, {ABS_Y, -32768, 32767}, {ABS_RX, -32768, 32767},
                         {ABS_RY, -32768, 32767}, {ABS_Z, 0, 255},        {ABS_RZ, 0, 255},
                         {ABS_HAT0X, -1, 1},      {ABS_HAT0Y, -1, 1}};
  setup.force_feedback = {FF_RUMBLE};
  setup.force_feedback_slots = kEffectSlots;
  return setup;
}

// Opposite directions held together cancel out to 0.
int Axis(bool negative, bool positive) { return (positive ? 1 : 0) - (negative ? 1 : 0); }

// XInput's y axes point up, the kernel's down.
std::int32_t FlipY(std::int16_t y) { return -1 - static_cast<std::int32_t>(y); }

}  // namespace

UinputPadBus::~UinputPadBus() { Disconnect(); }

bool UinputPadBus::Connect() {
  if (!UinputDevice::Usable()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  // A repeated Connect must not reach the assignment below: assigning to a std::thread that is
  // still joinable ends the process.
  if (connected_) return true;
  connected_ = true;
  watching_ = true;
  watch_ = StartAgentThread([this] { WatchRumble(); });
  return true;
}

void UinputPadBus::Disconnect() {
  // The join comes before lock_ is taken because the watch thread locks it on every pass; joining
  // under the lock could deadlock. The rumble handler runs on that thread, so it must not call
  // Disconnect.
  watching_ = false;
  if (watch_.joinable()) watch_.join();
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& pad : pads_) pad.reset();
  connected_ = false;
}

bool UinputPadBus::Plug(int pad) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!connected_ || pad < 0 || pad >= kPadBusSlots) return false;
  // Plugging an occupied slot succeeds and keeps the existing device.
  if (pads_[pad]) return true;
  pads_[pad] = UinputDevice::Create(PadSetup(pad));
  return pads_[pad].has_value();
}

void UinputPadBus::Unplug(int pad) {
  std::lock_guard<std::mutex> guard(lock_);
  if (pad >= 0 && pad < kPadBusSlots) pads_[pad].reset();
}

bool UinputPadBus::IsAttached(int pad) const {
  std::lock_guard<std::mutex> guard(lock_);
  return pad >= 0 && pad < kPadBusSlots && pads_[pad].has_value();
}

bool UinputPadBus::Update(int pad, const PadReport& report) {
  std::lock_guard<std::mutex> guard(lock_);
  if (pad < 0 || pad >= kPadBusSlots || !pads_[pad]) return false;
  UinputDevice& device = *pads_[pad];
  bool ok = true;
  // Emit stands to the left of `&& ok` here and below, so one failed event does not stop the rest
  // of the report from being written.
  for (const auto& [bit, key] : kButtons) ok = device.Emit(EV_KEY, key, (report.buttons & bit) ? 1 : 0) && ok;
  ok = device.Emit(EV_ABS, ABS_HAT0X, Axis(report.buttons & kDpadLeft, report.buttons & kDpadRight)) && ok;
  ok = device.Emit(EV_ABS, ABS_HAT0Y, Axis(report.buttons & kDpadUp, report.buttons & kDpadDown)) && ok;
  ok = device.Emit(EV_ABS, ABS_Z, report.left_trigger) && ok;
  ok = device.Emit(EV_ABS, ABS_RZ, report.right_trigger) && ok;
  ok = device.Emit(EV_ABS, ABS_X, report.thumb_lx) && ok;
  // FlipY maps 32767 to -32768 and -32768 to 32767. Plain negation would turn -32768 into 32768,
  // outside the declared axis range.
  ok = device.Emit(EV_ABS, ABS_Y, FlipY(report.thumb_ly)) && ok;
  ok = device.Emit(EV_ABS, ABS_RX, report.thumb_rx) && ok;
  ok = device.Emit(EV_ABS, ABS_RY, FlipY(report.thumb_ry)) && ok;
  return device.Sync() && ok;
}

std::optional<int> UinputPadBus::UserIndex(int pad) const {
  // IsAttached takes lock_ itself, and the mutex is not recursive, so this method must not hold
  // it.
  if (!IsAttached(pad)) return std::nullopt;
  return pad;
}

void UinputPadBus::SetRumbleHandler(PadRumbleHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handler_ = std::move(handler);
}

void UinputPadBus::WatchRumble() {
  while (watching_) {
    // Rebuilt on every pass, so pads plugged or unplugged meanwhile are picked up after at most
    // one poll timeout. slots[i] is the pad behind fds[i].
    std::vector<pollfd> fds;
    std::vector<int> slots;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (int pad = 0; pad < kPadBusSlots; ++pad) {
        if (!pads_[pad]) continue;
        fds.push_back({pads_[pad]->Descriptor(), POLLIN, 0});
        slots.push_back(pad);
      }
    }
    // With no pads plugged this is just a sleep of 100 ms. The timeout also bounds how long the
    // loop takes to see that watching_ was cleared.
    if (::poll(fds.data(), fds.size(), kWatchPaceMs) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) ReadRumble(slots[i], fds[i].fd);
    }
  }
}

void UinputPadBus::ReadRumble(int pad, int fd) {
  std::optional<UinputRumble> rumble;
  PadRumbleHandler handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The pad may have been unplugged (and its descriptor reused) meanwhile.
    if (!pads_[pad] || pads_[pad]->Descriptor() != fd) return;
    rumble = pads_[pad]->ReadForceFeedback();
    // Copied so that it can run after the lock is released; a handler that calls Update, for
    // instance, would otherwise deadlock.
    handler = handler_;
  }
  if (!rumble || !handler) return;
  handler(pad, static_cast<std::uint8_t>(rumble->strong / kMotorScale),
          static_cast<std::uint8_t>(rumble->weak / kMotorScale), static_cast<std::uint8_t>(pad + 1));
}

std::unique_ptr<PadBus> OpenPadBus() {
  // The bus returned below is not connected yet: Plug fails until Connect has succeeded.
  if (!UinputDevice::Usable()) return nullptr;
  return std::make_unique<UinputPadBus>();
}

}  // namespace Zephorama::platform
