#include "platform/uinput_device.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Zephorama::platform {
namespace {

constexpr const char* kUinputPath = "/dev/uinput";

bool EnableBits(int fd, unsigned long type_request, int type, unsigned long code_request,
                const std::vector<std::uint16_t>& codes) {
  if (codes.empty()) return true;
  if (type_request != 0 && ::ioctl(fd, type_request, type) != 0) return false;
  for (const std::uint16_t code : codes) {
    if (::ioctl(fd, code_request, static_cast<int>(code)) != 0) return false;
  }
  return true;
}

bool Describe(int fd, const UinputSetup& setup) {
  std::vector<std::uint16_t> abs_codes;
  for (const UinputAxis& axis : setup.absolute_axes) abs_codes.push_back(axis.code);
  if (!EnableBits(fd, UI_SET_EVBIT, EV_KEY, UI_SET_KEYBIT, setup.keys) ||
      !EnableBits(fd, UI_SET_EVBIT, EV_REL, UI_SET_RELBIT, setup.relative_axes) ||
      !EnableBits(fd, UI_SET_EVBIT, EV_ABS, UI_SET_ABSBIT, abs_codes) ||
      !EnableBits(fd, UI_SET_EVBIT, EV_FF, UI_SET_FFBIT, setup.force_feedback) ||
      !EnableBits(fd, 0, 0, UI_SET_PROPBIT, setup.properties)) {
    return false;
  }
  for (const UinputAxis& axis : setup.absolute_axes) {
    uinput_abs_setup abs{};
    abs.code = axis.code;
    abs.absinfo.minimum = axis.minimum;
    abs.absinfo.maximum = axis.maximum;
    if (::ioctl(fd, UI_ABS_SETUP, &abs) != 0) return false;
  }
  uinput_setup device{};
  device.id.bustype = BUS_USB;
  device.id.vendor = setup.vendor;
  device.id.product = setup.product;
  std::strncpy(device.name, setup.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
  device.ff_effects_max = setup.force_feedback_slots;
  return ::ioctl(fd, UI_DEV_SETUP, &device) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
}

}  // namespace

bool UinputDevice::Usable() { return !WhyUnusable(); }

std::optional<std::string> UinputDevice::WhyUnusable() {
  if (::access(kUinputPath, W_OK) == 0) return std::nullopt;
  return std::string(kUinputPath) + " is not writable: " + std::strerror(errno);
}

std::optional<UinputDevice> UinputDevice::Create(const UinputSetup& setup) {
  // Force feedback needs the kernel's requests read back from the device.
  const int access = setup.force_feedback.empty() ? O_WRONLY : O_RDWR;
  UniqueFd fd(::open(kUinputPath, access | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  if (!Describe(fd.get(), setup)) return std::nullopt;
  return UinputDevice(std::move(fd));
}

UinputDevice::~UinputDevice() {
  if (fd_.valid()) ::ioctl(fd_.get(), UI_DEV_DESTROY);
}

bool UinputDevice::Emit(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return ::write(fd_.get(), &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event));
}

bool UinputDevice::Sync() { return Emit(EV_SYN, SYN_REPORT, 0); }

void UinputDevice::RememberEffect(std::int32_t id, std::uint16_t strong, std::uint16_t weak) {
  auto known = std::find_if(effects_.begin(), effects_.end(), [id](const UinputRumble& e) { return e.effect_id == id; });
  if (known != effects_.end()) {
    known->strong = strong;
    known->weak = weak;
  } else {
    effects_.push_back({id, strong, weak});
  }
}

std::optional<UinputRumble> UinputDevice::ReadForceFeedback() {
  input_event event{};
  if (::read(fd_.get(), &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event))) return std::nullopt;
  if (event.type == EV_UINPUT && event.code == UI_FF_UPLOAD) {
    uinput_ff_upload upload{};
    upload.request_id = event.value;
    if (::ioctl(fd_.get(), UI_BEGIN_FF_UPLOAD, &upload) != 0) return std::nullopt;
    if (upload.effect.type == FF_RUMBLE) {
      RememberEffect(upload.effect.id, upload.effect.u.rumble.strong_magnitude, upload.effect.u.rumble.weak_magnitude);
    }
    upload.retval = 0;
    ::ioctl(fd_.get(), UI_END_FF_UPLOAD, &upload);
    return std::nullopt;
  }
  if (event.type == EV_UINPUT && event.code == UI_FF_ERASE) {
    uinput_ff_erase erase{};
    erase.request_id = event.value;
    if (::ioctl(fd_.get(), UI_BEGIN_FF_ERASE, &erase) != 0) return std::nullopt;
    const std::int32_t id = static_cast<std::int32_t>(erase.effect_id);
    effects_.erase(std::remove_if(effects_.begin(), effects_.end(),
                                  [id](const UinputRumble& e) { return e.effect_id == id; }),
                   effects_.end());
    erase.retval = 0;
    ::ioctl(fd_.get(), UI_END_FF_ERASE, &erase);
    return std::nullopt;
  }
  if (event.type != EV_FF) return std::nullopt;
  const std::int32_t id = event.code;
  auto known = std::find_if(effects_.begin(), effects_.end(), [id](const UinputRumble& e) { return e.effect_id == id; });
  if (known == effects_.end()) return std::nullopt;
  if (event.value == 0) return UinputRumble{id, 0, 0};  // stopped
  return *known;
}

}  // namespace Zephorama::platform
