#pragma once
// Shared fixtures of the start-up tests: a private system root (the process's
// ZEB_SYSTEM_ROOT), the logs started once per test process, and a watch on
// the runtime log.
#include <cstddef>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "main/CGSMain.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace zeb_test {

namespace fs = std::filesystem;

// The private system root of this test process (created before any test).
const fs::path& SystemRoot();
// The logdir value InitLogs was started with and the layout it produced.
const std::string& InitialLogdir();
const std::string& FinalLogdir();
// The times just before and just after InitLogs ran.
std::time_t LogsStartedAfter();
std::time_t LogsStartedBefore();
// The files found in the final log folder after InitLogs.
const std::vector<std::string>& LogFolderFiles();
std::string RuntimeLogPath();
constexpr std::int64_t kTestContainerId = -5;

// The repository's sample configuration.
fs::path SampleOptionFile();
fs::path SampleContainerFile();

// Watches the runtime log from the moment of construction.
class RuntimeLogWatch {
 public:
  RuntimeLogWatch();
  // True once a line written after construction contains `text` (waits at
  // most 5 s for the asynchronous writer).
  bool Saw(const std::string& text) const;

 private:
  std::size_t offset_;
};

}  // namespace zeb_test
