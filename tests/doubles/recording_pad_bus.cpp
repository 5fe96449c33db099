/*
 * Models a pad bus as a connected flag plus one attached flag per slot, all under one mutex. A pad
 * must be plugged on a connected bus before updates, rumble or a user index work for it, and
 * disconnecting unplugs every pad. Recorded updates survive both.
 */
#include "tests/doubles/recording_pad_bus.h"

namespace Zephorama::platform {
namespace {

bool InRange(int pad) { return pad >= 0 && pad < kPadBusSlots; }

}  // namespace

bool RecordingPadBus::Connect() {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = !fail_connect_;
  return connected_;
}

void RecordingPadBus::Disconnect() {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = false;
  attached_.fill(false);
}

bool RecordingPadBus::Plug(int pad) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!connected_ || !InRange(pad) || pad == fail_plug_) return false;
  attached_[pad] = true;
  return true;
}

void RecordingPadBus::Unplug(int pad) {
  std::lock_guard<std::mutex> guard(lock_);
  if (InRange(pad)) attached_[pad] = false;
}

bool RecordingPadBus::IsAttached(int pad) const {
  std::lock_guard<std::mutex> guard(lock_);
  return InRange(pad) && attached_[pad];
}

bool RecordingPadBus::Update(int pad, const PadReport& report) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!InRange(pad) || !attached_[pad]) return false;
  // Only updates to a plugged pad use up the failure count, and a failed report is not recorded.
  // With a count of 2, two calls return false and the third is stored.
  if (failing_updates_ > 0) {
    --failing_updates_;
    return false;
  }
  updates_.emplace_back(pad, report);
  return true;
}

std::optional<int> RecordingPadBus::UserIndex(int pad) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!InRange(pad) || !attached_[pad]) return std::nullopt;
  return pad;
}

void RecordingPadBus::SetRumbleHandler(PadRumbleHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handler_ = std::move(handler);
}

bool RecordingPadBus::RaiseRumble(int pad, std::uint8_t large, std::uint8_t small) {
  PadRumbleHandler handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!InRange(pad) || !attached_[pad]) return false;
    handler = handler_;
  }
  // The handler runs on a copy after the lock is released, so it may call back into the bus
  // without deadlocking. Pad 0 passes 1 as the last argument.
  if (handler) handler(pad, large, small, static_cast<std::uint8_t>(pad + 1));
  return true;
}

std::vector<std::pair<int, PadReport>> RecordingPadBus::Updates() const {
  std::lock_guard<std::mutex> guard(lock_);
  return updates_;
}

bool RecordingPadBus::Connected() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connected_;
}

}  // namespace Zephorama::platform
