/*
 * Takes the kernel's whole device listing as text and scans it line by line for matching ids.
 */
#include "platform/input/input_device_list.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace Zephorama::platform {

int CountInputDevicesIn(const std::string& listing, std::uint16_t vendor, std::uint16_t product) {
  std::istringstream lines(listing);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    unsigned bus = 0, line_vendor = 0, line_product = 0;
    // The ids are hexadecimal, so "Vendor=045e" matches 0x045E; a line that yields fewer than
    // three fields is passed over.
    if (std::sscanf(line.c_str(), "I: Bus=%x Vendor=%x Product=%x", &bus, &line_vendor, &line_product) == 3 &&
        line_vendor == vendor && line_product == product) {
      ++count;
    }
  }
  return count;
}

int CountInputDevices(std::uint16_t vendor, std::uint16_t product) {
  std::ifstream file("/proc/bus/input/devices");
  // A listing that cannot be opened gives 0, the same as no match.
  if (!file) return 0;
  std::stringstream listing;
  listing << file.rdbuf();
  return CountInputDevicesIn(listing.str(), vendor, product);
}

}  // namespace Zephorama::platform
