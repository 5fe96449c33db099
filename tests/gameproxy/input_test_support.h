#pragma once
// Shared pieces of the input tests: the injection library's door (a second
// handle of the same library) and a filter file writer. Tests that read
// what was injected load the library's recording test build
// (ZEB_DD32_RECORDING_PATH); the real one injects through XTest or uinput.
#include <string>
#include <vector>

#include "support/input_driver_door.h"

namespace input_test {

// A filter file with one filter_item per combination of key values.
inline std::string FilterFile(const std::vector<std::vector<std::string>>& items) {
  std::string xml = "<input_filter><key_filter>";
  for (const auto& item : items) {
    xml += "<filter_item>";
    for (const std::string& value : item) xml += value.empty() ? "<key/>" : "<key value=\"" + value + "\"/>";
    xml += "</filter_item>";
  }
  return xml + "</key_filter></input_filter>";
}

}  // namespace input_test
