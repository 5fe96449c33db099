/*
 * Reads log files back as records, waits with a time limit for text to reach a file, and builds
 * the process-wide loggers on first request. InitManagerLogsOnce creates the folder, opens the
 * three logs in it, and sets the context before the big-data header is first built. A global test
 * environment registered at load time owns the clean-up, and the two sides share one static folder
 * pointer.
 */
#include "log_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/BigDataRecords.h"
#include "common/LogManager.h"
#include "common/RuntimeLog.h"
#include "support/wait_until.h"

namespace zeb_test {

namespace fs = std::filesystem;
using namespace Zephorama::GAMESERVER;

std::vector<std::string> ReadRecords(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<std::string> records;
  std::size_t start = 0;
  while (start < text.size()) {
    // For "a\r\nb" the first find gives end 1, so "a" is stored and start becomes 3; the next find
    // fails and "b" is the last record. Text ending in CR LF adds no empty record, because start
    // then equals the size.
    const auto end = text.find("\r\n", start);
    if (end == std::string::npos) {
      records.push_back(text.substr(start));
      break;
    }
    records.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return records;
}

bool WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit) {
  // The whole file is read again at each poll, so done must cope with half-written text.
  return WaitUntil([&] { return done(ReadFile(path)); }, limit);
}

bool WaitForText(const std::string& path, const std::string& text) {
  return WaitForFile(path, [&](const std::string& content) { return content.find(text) != std::string::npos; });
}

std::string RecordWith(const std::string& path, const std::string& marker) {
  for (const std::string& record : ReadRecords(path)) {
    if (record.find(marker) != std::string::npos) return record;
  }
  return std::string();
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // One counter serves all prefixes: "a" then "b" give "a_1" and "b_2".
  return prefix + "_" + std::to_string(++counter);
}

namespace {

// Removes the manager's folder after the last test, once the worker has
// written everything out.
class ManagerLogsCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    // Null means no test asked for the manager logs, so the manager is left alone.
    if (folder_ == nullptr) return;
    LogManager::instance().Shutdown();
    delete folder_;
    folder_ = nullptr;
  }
  static TempFolder* folder_;
};

TempFolder* ManagerLogsCleanup::folder_ = nullptr;

// Only the registration matters; googletest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const cleanup =
    ::testing::AddGlobalTestEnvironment(new ManagerLogsCleanup);

ManagerLogs MakeManagerLogs() {
  ManagerLogsCleanup::folder_ = new TempFolder("zeb_log_test");
  ManagerLogs logs{ManagerLogsCleanup::folder_->File("ZEBID12-runtime.log"),
                   ManagerLogsCleanup::folder_->File("RTC-runtime.log"),
                   ManagerLogsCleanup::folder_->File("bigdata.log")};
  LogManager& manager = LogManager::instance();
  EXPECT_TRUE(manager.InitRuntimeLog(logs.runtime));
  EXPECT_TRUE(manager.InitRTCLog(logs.rtc));
  EXPECT_TRUE(manager.InitBigDataLog(logs.big_data));
  std::dynamic_pointer_cast<RuntimeLog>(manager.GetRuntimeLog())->SetModuleName("zeb-x86");
  LogContext first;
  first.cid = 12;
  first.sid = 34;
  first.gameid = -5;
  first.idcid = 56;
  first.providerid = 78;
  first.uid = "user-1";
  first.region = "east";
  first.rtcver = "rtc-3";
  manager.GetRuntimeLog()->SetContext(first);
  SetLogModuleVersion("7.7.7");
  GetBigDataHeader();  // fixes the header's ids now
  return logs;
}

}  // namespace

const ManagerLogs& InitManagerLogsOnce() {
  // A function-local static is initialised once even when threads race to the first call.
  static const ManagerLogs logs = MakeManagerLogs();
  return logs;
}

}  // namespace zeb_test
