/*
 * Turns frames of contact records into multi-touch slot events on a uinput screen. The contact id
 * serves as the slot number, and tracking_ remembers between Inject calls which slots are down, so
 * a contact's first record starts a tracking id, later ones move it and an up record ends it.
 * Inject then adds the single-touch state and closes the frame with one sync.
 */
#include "platform/input/uinput_touch_sink.h"

#include <linux/input.h>

#include <algorithm>

namespace Zephorama::platform {

std::unique_ptr<UinputTouchSink> UinputTouchSink::Open(std::int32_t width, std::int32_t height,
                                                       std::int32_t contacts) {
  UinputSetup setup;
  setup.name = "zeb virtual touch screen";
  setup.keys = {BTN_TOUCH};
  setup.properties = {INPUT_PROP_DIRECT};
  // Axis maxima are inclusive: a width of 1920 gives 0 to 1919, and 10 contacts give slots 0 to 9.
  setup.absolute_axes = {{ABS_X, 0, width - 1},
                         {ABS_Y, 0, height - 1},
                         {ABS_MT_SLOT, 0, contacts - 1},
                         {ABS_MT_TRACKING_ID, 0, 65535},
                         {ABS_MT_POSITION_X, 0, width - 1},
                         {ABS_MT_POSITION_Y, 0, height - 1}};
  std::optional<UinputDevice> device = UinputDevice::Create(setup);
  if (!device) return nullptr;
  return std::unique_ptr<UinputTouchSink>(new UinputTouchSink(std::move(*device), contacts));
}

bool UinputTouchSink::EmitContact(const TouchRecord& record) {
  // A negative id turns into a huge unsigned value, so the one bound check below rejects it too.
  const auto slot = static_cast<std::size_t>(record.contact_id);
  if (slot >= tracking_.size()) return false;
  bool ok = device_.Emit(EV_ABS, ABS_MT_SLOT, record.contact_id);
  if (record.flags & kTouchFlagsUp) {
    tracking_[slot] = -1;
    return ok && device_.Emit(EV_ABS, ABS_MT_TRACKING_ID, -1);
  }
  // The stored state decides, not the down flag: an update for a lifted slot also starts a new
  // contact.
  if (tracking_[slot] < 0) {
    tracking_[slot] = next_tracking_id_;
    // Ids run from 1 to 65535 and wrap to 1 (65535 % 65535 + 1), within the declared axis range
    // and never the -1 that marks a lifted slot.
    next_tracking_id_ = next_tracking_id_ % 65535 + 1;
    ok = ok && device_.Emit(EV_ABS, ABS_MT_TRACKING_ID, tracking_[slot]);
  }
  return ok && device_.Emit(EV_ABS, ABS_MT_POSITION_X, record.x) &&
         device_.Emit(EV_ABS, ABS_MT_POSITION_Y, record.y);
}

TouchInjectResult UinputTouchSink::Inject(const std::vector<TouchRecord>& records) {
  bool ok = true;
  // A rejected record makes the result kFailed, but the remaining records are still emitted.
  for (const TouchRecord& record : records) ok = EmitContact(record) && ok;
  const bool touching = std::any_of(tracking_.begin(), tracking_.end(), [](std::int32_t id) { return id >= 0; });
  ok = device_.Emit(EV_KEY, BTN_TOUCH, touching ? 1 : 0) && ok;
  if (!records.empty() && touching) {
    ok = device_.Emit(EV_ABS, ABS_X, records.front().x) && device_.Emit(EV_ABS, ABS_Y, records.front().y) && ok;
  }
  ok = device_.Sync() && ok;
  return ok ? TouchInjectResult::kInjected : TouchInjectResult::kFailed;
}

std::unique_ptr<TouchSink> OpenTouchSink(std::int32_t width, std::int32_t height, std::int32_t contacts) {
  if (!UinputDevice::Usable()) return nullptr;
  return UinputTouchSink::Open(width, height, contacts);
}

}  // namespace Zephorama::platform
