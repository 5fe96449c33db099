/*
 * Turns the library's codes into input events on two uinput devices. Buttons, wheel, keys and
 * relative moves go to the keyboard-and-mouse device, absolute moves to the pointer. Open builds
 * both from their setups, and each action emits its events and then calls Sync on the device it
 * used. Codes that name no button, wheel direction or key are dropped before anything is emitted.
 */
#include "libs/input_driver/UinputBackend.h"

#include <linux/input-event-codes.h>

#include "libs/input_driver/DD32Driver.h"
#include "libs/input_driver/KeyCodeTable.h"

namespace dd32 {
namespace {

namespace platform = Zephorama::platform;

// The kernel drops events of a type or code the device did not declare, so whatever the methods
// below emit on this device must be listed here.
platform::UinputSetup KeyboardMouseSetup() {
  platform::UinputSetup setup;
  setup.name = "zeb virtual keyboard and mouse";
  // Covers 1 to 255, the same range that EventCodeOfKeyCode lets through.
  for (std::uint16_t code = KEY_ESC; code < BTN_MISC; ++code) setup.keys.push_back(code);
  setup.keys.insert(setup.keys.end(), {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE});
  setup.relative_axes = {REL_X, REL_Y, REL_WHEEL};
  return setup;
}

platform::UinputSetup PointerSetup(int width, int height) {
  platform::UinputSetup setup;
  setup.name = "zeb virtual pointer";
  setup.keys = {BTN_LEFT};  // an absolute pointer needs a button to be taken as one
  // The limits are inclusive: a width of 1920 gives x from 0 to 1919.
  setup.absolute_axes = {{ABS_X, 0, width - 1}, {ABS_Y, 0, height - 1}};
  return setup;
}

}  // namespace

std::unique_ptr<UinputBackend> UinputBackend::Open(int width, int height) {
  std::optional<platform::UinputDevice> keyboard_mouse = platform::UinputDevice::Create(KeyboardMouseSetup());
  std::optional<platform::UinputDevice> pointer = platform::UinputDevice::Create(PointerSetup(width, height));
  // Both devices or none: a backend with one of them would lose part of its actions.
  if (!keyboard_mouse || !pointer) return nullptr;
  return std::unique_ptr<UinputBackend>(new UinputBackend(std::move(*keyboard_mouse), std::move(*pointer)));
}

void UinputBackend::Button(int code) {
  std::uint16_t button = 0;
  // Stays false for the three release codes, which set only the button.
  bool press = false;
  switch (code) {
    case kLeftDown: button = BTN_LEFT; press = true; break;
    case kLeftUp: button = BTN_LEFT; break;
    case kRightDown: button = BTN_RIGHT; press = true; break;
    case kRightUp: button = BTN_RIGHT; break;
    case kMiddleDown: button = BTN_MIDDLE; press = true; break;
    case kMiddleUp: button = BTN_MIDDLE; break;
    default: return;
  }
  keyboard_mouse_.Emit(EV_KEY, button, press ? 1 : 0);
  keyboard_mouse_.Sync();
}

void UinputBackend::Wheel(int direction) {
  if (direction != kWheelForward && direction != kWheelBackward) return;
  keyboard_mouse_.Emit(EV_REL, REL_WHEEL, direction == kWheelForward ? 1 : -1);
  keyboard_mouse_.Sync();
}

void UinputBackend::Key(int key_code, bool press) {
  const std::optional<int> event_code = EventCodeOfKeyCode(key_code);
  if (!event_code) return;
  keyboard_mouse_.Emit(EV_KEY, static_cast<std::uint16_t>(*event_code), press ? 1 : 0);
  keyboard_mouse_.Sync();
}

// Both axes are emitted before the one Sync, so that a diagonal move is not split into two steps.
void UinputBackend::MoveTo(int x, int y) {
  pointer_.Emit(EV_ABS, ABS_X, x);
  pointer_.Emit(EV_ABS, ABS_Y, y);
  pointer_.Sync();
}

void UinputBackend::MoveBy(int dx, int dy) {
  keyboard_mouse_.Emit(EV_REL, REL_X, dx);
  keyboard_mouse_.Emit(EV_REL, REL_Y, dy);
  keyboard_mouse_.Sync();
}

}  // namespace dd32
