#pragma once
// Shared pieces of the input tests: the injection library's test door over
// a second handle of the same library, and a filter file writer. Tests that
// read what was injected load the library's recording test build
// (ZEB_DD32_RECORDING_PATH); the real one injects through XTest or uinput.
#include <dlfcn.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "libs/input_driver/DD32Driver.h"
#include "tests/gameproxy/dd32_recording/RecordingDriver.h"

namespace input_test {

// The journal (recording build only) and backend of the loaded injection
// library. Opening the same absolute path again shares the library the code
// under test loaded.
class DriverDoor {
 public:
  explicit DriverDoor(const char* path = ZEB_DD32_RECORDING_PATH) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~DriverDoor() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  DriverDoor(const DriverDoor&) = delete;
  DriverDoor& operator=(const DriverDoor&) = delete;

  bool Open() const { return handle_ != nullptr; }
  std::string Backend() const {
    auto fn = reinterpret_cast<dd32::BackendFn>(dlsym(handle_, dd32::kBackendExport));
    return fn != nullptr ? fn() : "";
  }
  std::vector<std::string> Journal() const {
    auto fn = reinterpret_cast<dd32::JournalFn>(dlsym(handle_, dd32::kJournalExport));
    std::string text(static_cast<std::size_t>(fn(nullptr, 0)) + 1, '\0');
    fn(text.data(), static_cast<int>(text.size()));
    text.resize(text.size() - 1);
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Clear() const { reinterpret_cast<dd32::JournalClearFn>(dlsym(handle_, dd32::kJournalClearExport))(); }

 private:
  void* handle_;
};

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
