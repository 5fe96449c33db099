#pragma once
// A virtual input device through /dev/uinput: created from a description
// (keys, relative and absolute axes, force-feedback effects), fed with input
// events, removed when the object goes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace Zephorama::platform {

struct UinputAxis {
  std::uint16_t code = 0;
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
};

struct UinputSetup {
  std::string name;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::vector<std::uint16_t> keys;
  std::vector<std::uint16_t> relative_axes;
  std::vector<UinputAxis> absolute_axes;
  std::vector<std::uint16_t> properties;
  std::vector<std::uint16_t> force_feedback;  // FF_* effect types
  std::uint32_t force_feedback_slots = 0;
};

// A force-feedback request the kernel hands back to the device's owner.
struct UinputRumble {
  std::int32_t effect_id = -1;
  std::uint16_t strong = 0;  // 0 to 65535
  std::uint16_t weak = 0;
};

class UinputDevice {
 public:
  // True when /dev/uinput exists and may be opened for writing.
  static bool Usable();
  // Why /dev/uinput cannot be used ("/dev/uinput: No such file or
  // directory"); nothing when it can.
  static std::optional<std::string> WhyUnusable();
  static std::optional<UinputDevice> Create(const UinputSetup& setup);

  UinputDevice(UinputDevice&&) noexcept = default;
  UinputDevice& operator=(UinputDevice&&) noexcept = default;
  ~UinputDevice();

  bool Emit(std::uint16_t type, std::uint16_t code, std::int32_t value);
  bool Sync();
  int Descriptor() const { return fd_.get(); }

  // Answers the kernel's force-feedback upload and erase requests on the
  // device and returns what a played effect asks for. Call when the
  // descriptor is readable; nothing when the event was no play request.
  std::optional<UinputRumble> ReadForceFeedback();

 private:
  explicit UinputDevice(UniqueFd fd) : fd_(std::move(fd)) {}
  void RememberEffect(std::int32_t id, std::uint16_t strong, std::uint16_t weak);

  UniqueFd fd_;
  std::vector<UinputRumble> effects_;
};

}  // namespace Zephorama::platform
