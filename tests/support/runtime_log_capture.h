#pragma once
// The runtime log captured in a file of its own, for tests that check what
// the code under test logged.
#include <string>
#include <vector>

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

// Ends the log's writer once everything is written, if RuntimeLogPath opened
// the log; for a global environment's TearDown.
void ShutdownCapturedRuntimeLog();

}  // namespace zeb_test
