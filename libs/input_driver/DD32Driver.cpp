// The injection library's entry points over the backend chosen for the
// environment (BackendChoice.h). Calls may come from several agent threads;
// one lock orders them.
#include "libs/input_driver/DD32Driver.h"

#include <memory>
#include <mutex>
#include <string>

#include "libs/input_driver/BackendChoice.h"
#include "libs/input_driver/KeyCodeTable.h"

#define DD32_EXPORT extern "C" __attribute__((visibility("default")))

namespace dd32 {
namespace {

constexpr int kDone = 1;
constexpr int kRefused = -1;

struct Driver {
  std::mutex lock;
  bool opened = false;                   // guarded by lock
  std::unique_ptr<InputBackend> backend;  // guarded by lock; none when opening failed
  std::string name;                      // guarded by lock: DD_backend's text
};

// Never destroyed: the library may stay loaded until the process ends, and
// closing an X connection at exit after its server has gone would end the
// process with Xlib's error exit.
Driver& TheDriver() {
  static Driver* driver = new Driver;
  return *driver;
}

void OpenBackend(Driver& driver) {
  driver.backend.reset();
  BackendOpening opening = OpenInjectionBackend();
  driver.backend = std::move(opening.backend);
  driver.name = driver.backend ? driver.backend->Name() : "none: " + opening.failure;
  driver.opened = true;
}

// The backend under the driver's lock, opened on first use; refused when
// there is none (a failed opening is not tried again until DD_btn(0)).
template <class Action>
int WithBackend(Action action) {
  Driver& driver = TheDriver();
  std::lock_guard<std::mutex> guard(driver.lock);
  if (!driver.opened) OpenBackend(driver);
  if (!driver.backend) return kRefused;
  return action(*driver.backend);
}

bool IsButtonCode(int code) {
  return code == kLeftDown || code == kLeftUp || code == kRightDown || code == kRightUp || code == kMiddleDown ||
         code == kMiddleUp;
}

void TypeKey(InputBackend& backend, const TypedKey& key) {
  if (key.shift) backend.Key(kLeftShift, true);
  backend.Key(key.event_code, true);
  backend.Key(key.event_code, false);
  if (key.shift) backend.Key(kLeftShift, false);
}

}  // namespace
}  // namespace dd32

using namespace dd32;

DD32_EXPORT int DD_btn(int code) {
  if (code == kButtonInitialise) {
    Driver& driver = TheDriver();
    std::lock_guard<std::mutex> guard(driver.lock);
    OpenBackend(driver);
    return driver.backend ? kInjecting : kNoInjection;
  }
  if (!IsButtonCode(code)) return kRefused;
  return WithBackend([code](InputBackend& backend) {
    backend.Button(code);
    return kDone;
  });
}

DD32_EXPORT int DD_whl(int direction) {
  if (direction != kWheelForward && direction != kWheelBackward) return kRefused;
  return WithBackend([direction](InputBackend& backend) {
    backend.Wheel(direction);
    return kDone;
  });
}

DD32_EXPORT int DD_key(int key_code, int state) {
  if ((state != kKeyPress && state != kKeyRelease) || !EventCodeOfKeyCode(key_code)) return kRefused;
  return WithBackend([key_code, state](InputBackend& backend) {
    backend.Key(key_code, state == kKeyPress);
    return kDone;
  });
}

DD32_EXPORT int DD_mov(int x, int y) {
  return WithBackend([x, y](InputBackend& backend) {
    backend.MoveTo(x, y);
    return kDone;
  });
}

DD32_EXPORT int DD_movR(int dx, int dy) {
  return WithBackend([dx, dy](InputBackend& backend) {
    backend.MoveBy(dx, dy);
    return kDone;
  });
}

DD32_EXPORT int DD_str(const char* text) {
  if (text == nullptr) return kRefused;
  return WithBackend([text](InputBackend& backend) {
    for (const char* c = text; *c != '\0'; ++c) {
      if (const std::optional<TypedKey> key = KeyOfCharacter(*c)) TypeKey(backend, *key);
    }
    return kDone;
  });
}

DD32_EXPORT int DD_todc(int virtual_key) { return EventCodeOfVirtualKey(virtual_key).value_or(0); }

DD32_EXPORT const char* DD_backend() {
  Driver& driver = TheDriver();
  std::lock_guard<std::mutex> guard(driver.lock);
  if (!driver.opened) OpenBackend(driver);
  // The text lives in the never-destroyed driver until the next opening.
  return driver.name.c_str();
}
