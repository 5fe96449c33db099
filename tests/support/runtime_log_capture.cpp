/*
 * Directs the runtime and big-data logs into temporary files and reads them back once their
 * writers have caught up. Most readers log a numbered marker, poll the file until it shows and
 * then use the text, relying on records being written in order; LogAfter waits for a text the
 * caller chooses. The path functions open their log on first use and record whether they did,
 * which later decides if the log manager is shut down here.
 */
#include "support/runtime_log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>

#include <json/reader.h>

#include "common/BigDataRecords.h"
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
bool big_data_opened = false;

}  // namespace

// The outcome of the first call is kept for the process, an empty path included. A log that is
// already open is left where it is.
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

// Any earlier occurrence satisfies the wait, so the marker must be new to the log. On a timeout
// the test is marked failed and the text so far is returned.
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
  // The number keeps a marker from an earlier call from ending this wait too soon.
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
  // Atomic, so that calls from several threads get different markers.
  static std::atomic<int> markers{0};
  const std::string marker = "zeb-log-now-marker-" + std::to_string(++markers);
  ZEB_LOG(kLogInfo) << marker;
  return LogAfter(marker);
}

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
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
  // With 100 characters before and 140 now, the last 40 are searched, this call's marker line
  // among them. The min keeps substr from throwing if the later text is shorter.
  return CountOccurrences(now.substr(std::min(before_.size(), now.size())), part);
}

const std::string& BigDataLogPath() {
  static TempFolder folder("zeb-bigdata-log");
  static const std::string path = [] {
    auto& manager = Zephorama::GAMESERVER::LogManager::instance();
    if (manager.GetBigDataLog()) return std::string();
    const std::string file = folder.File("bigdata.log");
    big_data_opened = manager.InitBigDataLog(file);
    return big_data_opened ? file : std::string();
  }();
  return path;
}

std::vector<std::string> BigDataLinesWith(const std::string& needle) {
  std::vector<std::string> found;
  const std::string& path = BigDataLogPath();
  if (path.empty()) return found;
  static std::atomic<int> markers{0};
  const std::string marker = "zeb-bigdata-marker-" + std::to_string(++markers);
  Json::Value record(Json::objectValue);
  // The marker travels as an ordinary record, so a needle such as "index" also returns marker
  // lines.
  record["index"] = marker;
  Zephorama::GAMESERVER::ReportBigDataJson(kLogInfo, __FILE__, __LINE__, "BigDataLinesWith", record);
  const bool seen = WaitUntil([&] { return ReadFile(path).find(marker) != std::string::npos; }, kLogLimit);
  EXPECT_TRUE(seen) << "the big-data log never showed: " << marker;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    // getline removes just the newline, so a carriage return before it is dropped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The quoted needle is a cheap filter on the text; the parsed comparison then decides, so an
// "index" nested deeper or holding a number does not match.
std::vector<Json::Value> BigDataRecordsWithIndex(const std::string& index) {
  std::vector<Json::Value> found;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const std::string& line : BigDataLinesWith("\"index\"")) {
    if (line.empty() || line.front() != '{') continue;
    Json::Value value;
    // isObject is tested before the lookup, because jsoncpp rejects a member access by name on
    // other kinds of value.
    if (reader->parse(line.data(), line.data() + line.size(), &value, nullptr) && value.isObject() &&
        value["index"] == index) {
      found.push_back(value);
    }
  }
  return found;
}

// Shutdown acts on the whole manager, so it is left alone when neither log was opened here.
void ShutdownCapturedRuntimeLog() {
  if (log_opened || big_data_opened) Zephorama::GAMESERVER::LogManager::instance().Shutdown();
}

}  // namespace zeb_test
