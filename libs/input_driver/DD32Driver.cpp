// The injection library's entry points over the backend chosen for the
// environment: XTest when DISPLAY names a display with XTest, uinput when
// /dev/uinput is usable, the recording backend otherwise. Calls may come
// from several agent threads; one lock orders them.
#include "libs/input_driver/DD32Driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "libs/input_driver/KeyCodeTable.h"
#include "libs/input_driver/RecordingBackend.h"
#include "libs/input_driver/UinputBackend.h"
#include "libs/input_driver/XTestBackend.h"
#include "platform/uinput_device.h"

#define DD32_EXPORT extern "C" __attribute__((visibility("default")))

namespace dd32 {
namespace {

constexpr int kDone = 1;
constexpr int kRefused = -1;
// The absolute range of a uinput pointer when no display tells the size.
constexpr int kUinputScreenWidth = 1920;
constexpr int kUinputScreenHeight = 1080;

struct Driver {
  std::mutex lock;
  std::unique_ptr<InputBackend> backend;
  RecordingBackend* recording = nullptr;  // the backend, when it records
};

// Never destroyed: the library may stay loaded until the process ends, and
// closing an X connection at exit after its server has gone would end the
// process with Xlib's error exit.
Driver& TheDriver() {
  static Driver* driver = new Driver;
  return *driver;
}

void OpenBackend(Driver& driver) {
  driver.recording = nullptr;
  driver.backend.reset();
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') driver.backend = XTestBackend::Open();
  if (!driver.backend && Zephorama::platform::UinputDevice::Usable()) {
    driver.backend = UinputBackend::Open(kUinputScreenWidth, kUinputScreenHeight);
  }
  if (!driver.backend) {
    auto recording = std::make_unique<RecordingBackend>();
    driver.recording = recording.get();
    driver.backend = std::move(recording);
  }
}

// The backend under the driver's lock, opened on first use.
template <class Action>
int WithBackend(Action action) {
  Driver& driver = TheDriver();
  std::lock_guard<std::mutex> guard(driver.lock);
  if (!driver.backend) OpenBackend(driver);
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
    return kDone;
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
  if (!driver.backend) OpenBackend(driver);
  return driver.backend->Name();
}

DD32_EXPORT int DD_journal(char* buffer, int size) {
  Driver& driver = TheDriver();
  std::lock_guard<std::mutex> guard(driver.lock);
  const std::string journal = driver.recording != nullptr ? driver.recording->Journal() : std::string();
  if (buffer != nullptr && size > 0) {
    const std::size_t copied = std::min(journal.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, journal.data(), copied);
    buffer[copied] = '\0';
  }
  return static_cast<int>(journal.size());
}

DD32_EXPORT void DD_journal_clear() {
  Driver& driver = TheDriver();
  std::lock_guard<std::mutex> guard(driver.lock);
  if (driver.recording != nullptr) driver.recording->Clear();
}
