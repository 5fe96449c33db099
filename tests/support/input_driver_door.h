#pragma once
// A second handle on a loaded injection library: its entry points by name,
// the backend it drives, and the journal of its recording test build.
// Opening the same absolute path again shares the library (and its one
// driver) with the code under test.
#include <dlfcn.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "libs/input_driver/DD32Driver.h"
#include "tests/input_driver/dd32_recording/RecordingDriver.h"

namespace zeb_test {

class InputDriverDoor {
 public:
  // Loaded to stay, as the agent loads it: the library's one driver lives
  // for the process, and an unloaded library would leave it behind as a leak.
  explicit InputDriverDoor(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
  ~InputDriverDoor() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  InputDriverDoor(const InputDriverDoor&) = delete;
  InputDriverDoor& operator=(const InputDriverDoor&) = delete;

  bool Open() const { return handle_ != nullptr; }

  // The entry point `name` as `Fn`; null when the library lacks it.
  template <class Fn>
  Fn Entry(const char* name) const {
    return handle_ != nullptr ? reinterpret_cast<Fn>(dlsym(handle_, name)) : nullptr;
  }

  std::string Backend() const {
    auto fn = Entry<dd32::BackendFn>(dd32::kBackendExport);
    return fn != nullptr ? fn() : "";
  }

  // Recording build only: one line per action since the last opening or
  // clearing.
  std::vector<std::string> Journal() const {
    auto fn = Entry<dd32::JournalFn>(dd32::kJournalExport);
    std::string text(static_cast<std::size_t>(fn(nullptr, 0)) + 1, '\0');
    fn(text.data(), static_cast<int>(text.size()));
    text.resize(text.size() - 1);
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Clear() const { Entry<dd32::JournalClearFn>(dd32::kJournalClearExport)(); }

 private:
  void* handle_;
};

}  // namespace zeb_test
