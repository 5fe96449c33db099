#include "support/runtime_log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>

#include "common/LogManager.h"
#include "common/LogMessage.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace zeb_test {

namespace {

constexpr std::chrono::seconds kLogLimit{10};
constexpr int kLogInfo = 2;
bool log_opened = false;

}  // namespace

const std::string& RuntimeLogPath() {
  static TempFolder folder("zeb-runtime-log");
  static const std::string path = [] {
    auto& manager = Zephorama::GAMESERVER::LogManager::instance();
    if (manager.GetRuntimeLog()) return std::string();
    const std::string file = folder.File("runtime.log");
    log_opened = manager.InitRuntimeLog(file);
    return log_opened ? file : std::string();
  }();
  return path;
}

std::string LogAfter(const std::string& marker) {
  const std::string& path = RuntimeLogPath();
  const bool seen = WaitUntil([&] { return ReadFile(path).find(marker) != std::string::npos; }, kLogLimit);
  EXPECT_TRUE(seen) << "the log never showed: " << marker;
  return ReadFile(path);
}

std::vector<std::string> RuntimeLogLinesWith(const std::string& needle) {
  std::vector<std::string> found;
  const std::string& path = RuntimeLogPath();
  if (path.empty()) return found;
  static int markers = 0;
  const std::string marker = "zeb-log-capture-marker-" + std::to_string(++markers);
  ZEB_LOG(kLogInfo) << marker;
  std::istringstream lines(LogAfter(marker));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string RuntimeLogNow() {
  RuntimeLogPath();  // opened before the marker is written
  static std::atomic<int> markers{0};
  const std::string marker = "zeb-log-now-marker-" + std::to_string(++markers);
  ZEB_LOG(kLogInfo) << marker;
  return LogAfter(marker);
}

std::size_t CountOccurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::size_t RuntimeLogDelta::Of(const std::string& part) const {
  // The log only grows, so the earlier text is a prefix of the later one.
  const std::string now = RuntimeLogNow();
  return CountOccurrences(now.substr(std::min(before_.size(), now.size())), part);
}

void ShutdownCapturedRuntimeLog() {
  if (log_opened) Zephorama::GAMESERVER::LogManager::instance().Shutdown();
}

}  // namespace zeb_test
