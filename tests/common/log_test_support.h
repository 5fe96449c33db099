#pragma once
// Helpers for the logging tests: reading log records back (with a bounded
// wait for the asynchronous worker) and the process-wide manager loggers,
// which can be made only once per process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_folder.h"

namespace zeb_test {

// The file's records, split at CR LF; a text after the last CR LF is kept as a record.
std::vector<std::string> ReadRecords(const std::string& path);

// Polls the file (at most `limit`) until `done` holds for its text.
bool WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
bool WaitForText(const std::string& path, const std::string& text);

// The first record containing `marker`, or "".
std::string RecordWith(const std::string& path, const std::string& marker);

// A logger name no other test of this process uses.
std::string UniqueName(const std::string& prefix);

// The manager's runtime, RTC and big-data logs, created once per process in a
// temporary folder. Before the big-data header is first built the runtime
// context is kFirstContext and the module version "7.7.7".
struct ManagerLogs {
  std::string runtime;
  std::string rtc;
  std::string big_data;
};
const ManagerLogs& InitManagerLogsOnce();

}  // namespace zeb_test
