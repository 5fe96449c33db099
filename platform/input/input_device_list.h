#pragma once
// Counts the input devices the kernel lists with a given vendor and product
// id (/proc/bus/input/devices).
#include <cstdint>
#include <string>

namespace Zephorama::platform {

int CountInputDevices(std::uint16_t vendor, std::uint16_t product);

// The pure part: counts the "I:" lines of a listing in the kernel's format.
int CountInputDevicesIn(const std::string& listing, std::uint16_t vendor, std::uint16_t product);

}  // namespace Zephorama::platform
