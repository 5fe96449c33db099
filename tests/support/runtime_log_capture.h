#pragma once
// The runtime log captured in a file of its own, for tests that check what
// the code under test logged.
#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

namespace zeb_test {

// The runtime log, opened once per process in a temporary folder. Empty when
// another part of the process opened the runtime log first.
const std::string& RuntimeLogPath();

// Waits (bounded) until the log holds `marker`, then returns the whole log.
std::string LogAfter(const std::string& marker);

// Writes a marker line through the runtime log, waits (bounded) until it is
// in the file, and returns the file's lines that contain `needle`. Records
// are written in order, so every line logged before is then in the file.
std::vector<std::string> RuntimeLogLinesWith(const std::string& needle);

// The whole log once every line written before this call has reached it
// (a marker line is written and waited for).
std::string RuntimeLogNow();

// How often `part` occurs in `text`.
std::size_t CountOccurrences(const std::string& text, const std::string& part);

// Counts in the log between the moment of construction and each call, so
// that a test sees only its own lines in a log the whole process shares.
class RuntimeLogDelta {
 public:
  RuntimeLogDelta() : before_(RuntimeLogNow()) {}
  std::size_t Of(const std::string& part) const;

 private:
  std::string before_;
};

// The big-data log, opened once per process in a temporary folder. Empty
// when another part of the process opened it first.
const std::string& BigDataLogPath();

// The lines of the big-data log that contain `needle`, once every record
// written before this call is in the file.
std::vector<std::string> BigDataLinesWith(const std::string& needle);

// The JSON records of the big-data log whose "index" member is `index`, in
// writing order, once every record written before this call is in the file.
std::vector<Json::Value> BigDataRecordsWithIndex(const std::string& index);

// Ends the logs' writers once everything is written, if RuntimeLogPath or
// BigDataLogPath opened a log; for a global environment's TearDown.
void ShutdownCapturedRuntimeLog();

}  // namespace zeb_test
