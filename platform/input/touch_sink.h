#pragma once
// Where injected touch contacts go: a uinput multi-touch screen (a recording
// sink stands in for tests).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zephorama::platform {

// Pointer flags of one contact record.
constexpr std::uint32_t kTouchFlagsDown = 0x10006;    // down, in range, in contact
constexpr std::uint32_t kTouchFlagsUpdate = 0x20006;  // update, in range, in contact
constexpr std::uint32_t kTouchFlagsUp = 0x40000;

struct TouchRecord {
  std::int32_t contact_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t flags = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

enum class TouchInjectResult { kInjected, kTimedOut, kFailed };

class TouchSink {
 public:
  virtual ~TouchSink() = default;
  // Injects the records as one frame of contacts.
  virtual TouchInjectResult Inject(const std::vector<TouchRecord>& records) = 0;
  virtual std::string BackendName() const = 0;
};

// A uinput screen of `width` x `height` pixels taking up to `contacts`
// contacts; nothing when it cannot be created (no writable /dev/uinput).
std::unique_ptr<TouchSink> OpenTouchSink(std::int32_t width, std::int32_t height, std::int32_t contacts);

}  // namespace Zephorama::platform
