#pragma once
// Shared fixtures of the start-up tests: a private system root (the process's
// ZEB_SYSTEM_ROOT), the logs started once per test process, and helpers for
// files and the runtime log.
#include <cstddef>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "main/CGSMain.h"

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

// A fresh, empty folder below the system root, removed at destruction.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& content);
std::string ReadFile(const fs::path& path);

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
