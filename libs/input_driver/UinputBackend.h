#pragma once
// Injection through two uinput devices: a keyboard with a relative mouse
// and wheel, and an absolute pointer spanning the screen.
#include <memory>

#include "libs/input_driver/InputBackend.h"
#include "platform/uinput_device.h"

namespace dd32 {

class UinputBackend : public InputBackend {
 public:
  // Nothing when the devices cannot be created. The absolute pointer covers
  // `width` x `height` pixels.
  static std::unique_ptr<UinputBackend> Open(int width, int height);

  const char* Name() const override { return "uinput"; }
  void Button(int code) override;
  void Wheel(int direction) override;
  void Key(int key_code, bool press) override;
  void MoveTo(int x, int y) override;
  void MoveBy(int dx, int dy) override;

 private:
  UinputBackend(Zephorama::platform::UinputDevice keyboard_mouse, Zephorama::platform::UinputDevice pointer)
      : keyboard_mouse_(std::move(keyboard_mouse)), pointer_(std::move(pointer)) {}

  Zephorama::platform::UinputDevice keyboard_mouse_;
  Zephorama::platform::UinputDevice pointer_;
};

}  // namespace dd32
