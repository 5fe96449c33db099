// The process-wide log manager. Scenarios that need a fresh process (nothing
// initialised yet, or the process ending) run in a re-executed child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/async_logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/BigDataRecords.h"
#include "common/LogManager.h"
#include "common/LogMessage.h"
#include "common/ProcessEnd.h"
#include "common/RuntimeLog.h"
#include "log_test_support.h"
#include "platform/clean_exit_names.h"
#include "platform/shared_memory.h"

namespace zg = Zephorama::GAMESERVER;
namespace fs = std::filesystem;
using zeb_test::ReadRecords;
using zeb_test::ReadFile;

namespace {

// True when the logging library holds an asynchronous logger of that name.
bool IsAsyncLogger(const std::string& name) {
  return std::dynamic_pointer_cast<spdlog::async_logger>(spdlog::get(name)) != nullptr;
}

// A folder shared by the test and its re-executed child: the parent names it
// in the environment, the child finds it there.
std::string SharedFolder(const char* variable, std::unique_ptr<zeb_test::TempFolder>& owner) {
  if (const char* existing = std::getenv(variable)) return existing;
  owner = std::make_unique<zeb_test::TempFolder>();
  ::setenv(variable, owner->path().c_str(), 1);
  return owner->path().string();
}

}  // namespace

TEST(LogManagerFresh, LinesBeforeInitAreDroppedSilently) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zg::LogManager& manager = zg::LogManager::instance();
        bool ok = !manager.GetRuntimeLog() && !manager.GetRTCLog() && !manager.GetBigDataLog();
        ZEB_LOG(2) << "[Test] dropped " << 1;
        zg::LogMessage(manager.GetRTCLog(), 5) << "dropped";
        zg::LogBigDataAction(4, __FILE__, __LINE__, __func__, "Encode_OneFrame", "dropped");
        zg::LogBigDataLine(2, __FILE__, __LINE__, __func__, {{"k", "v"}});
        zg::ReportBigDataJson(2, __FILE__, __LINE__, __func__, Json::Value(Json::objectValue));
        ok = ok && !manager.GetRuntimeLog() && !manager.GetBigDataLog();
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LogManagerFresh, ProcessEndWritesOutEveryQueuedLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<zeb_test::TempFolder> owner;
  const std::string folder = SharedFolder("ZEB_TEST_MANAGER_END_FOLDER", owner);
  const std::string runtime = folder + "/ZEBID7-20240506-080910.log";
  const std::string rtc = folder + "/RTC-20240506-080910.log";
  const std::string big_data = folder + "/bigdata.log";
  const std::string other_big_data = folder + "/other-bigdata.log";
  constexpr int kLines = 3000;  // more than fit into the queue at once

  EXPECT_EXIT(
      {
        zg::LogManager& manager = zg::LogManager::instance();
        bool ok = manager.InitRuntimeLog(runtime) && manager.InitRTCLog(rtc) && manager.InitBigDataLog(big_data);
        ok = ok && !manager.InitBigDataLog(other_big_data) && !manager.InitRuntimeLog(other_big_data);
        ok = ok && manager.GetRuntimeLog() == manager.GetRuntimeLog();
        ok = ok && IsAsyncLogger("runtime") && IsAsyncLogger("rtc") && IsAsyncLogger("bigdata");
        std::dynamic_pointer_cast<zg::RuntimeLog>(manager.GetRuntimeLog())->SetModuleName("zeb-x86");
        zg::LogContext context = manager.GetRuntimeLog()->GetContext();
        context.cid = 7;
        manager.GetRuntimeLog()->SetContext(context);
        for (int i = 0; i < kLines; ++i) ZEB_LOG(i % 2 == 0 ? 0 : 2) << "[Test::Run] line " << i << '#';
        zg::LogMessage(manager.GetRTCLog(), 0) << "engine trace";  // the RTC log keeps every level
        zg::LogMessage(manager.GetRTCLog(), 5) << "engine stopped";
        manager.GetBigDataLog()->Log(1, "bigdata debug");  // below the big-data minimum level
        manager.GetBigDataLog()->Log(2, "bigdata record");
        ZEB_LOG(0) << "[Test::Run] last trace line";  // trace lines are not flushed as written
        if (!ok) std::_Exit(1);
        zg::TerminateAfterLogFlush(-3);
      },
      testing::ExitedWithCode(253), "");

  const auto lines = ReadRecords(runtime);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines + 1));
  EXPECT_NE(lines[0].find(" L:'TRACE' MN:'zeb-x86' "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" zebId:7 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[kLines - 1].find("msg:'[Test::Run] line 2999#'"), std::string::npos);
  EXPECT_NE(lines[kLines].find("msg:'[Test::Run] last trace line'"), std::string::npos);
  EXPECT_EQ(ReadFile(rtc), "[Trace] engine trace\r\n[Critical] engine stopped\r\n");
  EXPECT_EQ(ReadFile(big_data), "bigdata record\r\n");
  EXPECT_FALSE(fs::exists(other_big_data));
}

// A clean end removes the shared names the process made for its peers; any
// other end leaves them for inspection.
TEST(LogManagerFresh, OnlyACleanEndRemovesTheSharedNamesOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<zeb_test::TempFolder> owner;
  // The re-executed child finds the parent's unique folder, and so the same names.
  const std::string unique = fs::path(SharedFolder("ZEB_TEST_CLEAN_END_FOLDER", owner)).filename().string();
  for (const int code : {0, 3}) {
    SCOPED_TRACE(code);
    const std::string name = "zebtest_clean_end_" + unique + "_" + std::to_string(code);
    EXPECT_EXIT(
        {
          if (!Zephorama::platform::CreateSharedMemory(name, 64)) std::_Exit(100);
          Zephorama::platform::RemoveNameAtCleanExit(Zephorama::platform::NamedObjectKind::kSharedMemory, name);
          zg::TerminateAfterLogFlush(code);
        },
        testing::ExitedWithCode(code), "");
    EXPECT_EQ(fs::exists("/dev/shm/" + name), code != 0);
    Zephorama::platform::RemoveSharedMemory(name);
  }
}

// A dropped line costs nothing: its parts are not evaluated at all. The exit
// code counts the evaluations.
TEST(LogManagerFresh, PartsOfADroppedLineAreNotEvaluated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<zeb_test::TempFolder> owner;
  const std::string folder = SharedFolder("ZEB_TEST_MANAGER_LAZY_FOLDER", owner);
  EXPECT_EXIT(
      {
        int evaluated = 0;
        auto part = [&evaluated] { return ++evaluated; };
        ZEB_LOG(2) << "no log yet " << part();
        if (!zg::LogManager::instance().InitRuntimeLog(folder + "/runtime.log")) std::_Exit(100);
        ZEB_LOG(-1) << "below every level " << part();
        ZEB_LOG(6) << "above every level " << part();
        ZEB_LOG(2) << "written " << part();  // the one evaluation
        int other_branch = 0;
        if (evaluated == 0)
          ZEB_LOG(2) << part();
        else
          other_branch = 10;  // binds to the test's own if
        std::_Exit(evaluated + other_branch);
      },
      testing::ExitedWithCode(11), "");
}

// Threads still writing while the logger stops lose nothing: records made
// after the stop go straight to the file, and the library reports no missing
// worker.
TEST(LogManagerFresh, RecordsOfThreadsStillWritingAtShutdownReachTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<zeb_test::TempFolder> owner;
  const std::string folder = SharedFolder("ZEB_TEST_MANAGER_SHUTDOWN_FOLDER", owner);
  const std::string runtime = folder + "/runtime.log";
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 2000;
  EXPECT_EXIT(
      {
        zg::LogManager& manager = zg::LogManager::instance();
        if (!manager.InitRuntimeLog(runtime)) std::_Exit(1);
        ZEB_LOG(2) << "before";
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
          writers.emplace_back([w] {
            for (int i = 0; i < kLinesEach; ++i) ZEB_LOG(i % 2 == 0 ? 0 : 2) << "writer " << w << " line " << i;
          });
        }
        manager.Shutdown();
        ZEB_LOG(0) << "after";
        for (auto& writer : writers) writer.join();
        manager.Shutdown();  // a second shutdown is harmless
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("thread pool")));
  const auto lines = ReadRecords(runtime);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLinesEach + 2));
  EXPECT_NE(lines[0].find("msg:'before'"), std::string::npos);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("msg:'after'") != std::string::npos; }),
            1);
}

// Log files are not readable by others, rotated ones included.
TEST(LogManagerFresh, LogFilesAreCreatedForOwnerAndGroupOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<zeb_test::TempFolder> owner;
  const std::string folder = SharedFolder("ZEB_TEST_MANAGER_MODE_FOLDER", owner);
  EXPECT_EXIT(
      {
        zg::LogManager& manager = zg::LogManager::instance();
        const bool ok = manager.InitRuntimeLog(folder + "/runtime.log") && manager.InitRTCLog(folder + "/rtc.log") &&
                        manager.InitBigDataLog(folder + "/bigdata.log");
        // Past the big-data log's size, so that it rotates.
        const std::string record(4096, 'b');
        for (int i = 0; ok && i < 300; ++i) manager.GetBigDataLog()->Log(2, record);
        manager.Shutdown();
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().string());
    ++files;
    const auto permissions = entry.status().permissions();
    EXPECT_EQ(permissions & fs::perms::others_all, fs::perms::none);
    EXPECT_EQ(permissions & (fs::perms::group_write | fs::perms::group_exec), fs::perms::none);
  }
  EXPECT_GE(files, 4);  // the runtime, RTC and big-data logs and one rotated file
}

TEST(LogManagerShared, SecondBigDataInitFailsAndTheFirstFileStays) {
  const zeb_test::ManagerLogs& logs = zeb_test::InitManagerLogsOnce();
  zg::LogManager& manager = zg::LogManager::instance();
  const auto before = manager.GetBigDataLog();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager.InitBigDataLog(logs.big_data + ".second"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(manager.GetBigDataLog(), before);
  manager.GetBigDataLog()->Log(2, "still-first#");
  EXPECT_TRUE(zeb_test::WaitForText(logs.big_data, "still-first#\r\n"));
  EXPECT_FALSE(fs::exists(logs.big_data + ".second"));
}
