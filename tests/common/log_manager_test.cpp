// The process-wide log manager. Scenarios that need a fresh process (nothing
// initialised yet, or the process ending) run in a re-executed child.
#include <gtest/gtest.h>
#include <spdlog/async_logger.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>

#include "common/BigDataRecords.h"
#include "common/LogManager.h"
#include "common/LogMessage.h"
#include "common/ProcessEnd.h"
#include "common/RuntimeLog.h"
#include "log_test_support.h"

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

TEST(LogManagerFresh, NothingIsWrittenAfterShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<zeb_test::TempFolder> owner;
  const std::string folder = SharedFolder("ZEB_TEST_MANAGER_SHUTDOWN_FOLDER", owner);
  const std::string runtime = folder + "/runtime.log";
  EXPECT_EXIT(
      {
        zg::LogManager& manager = zg::LogManager::instance();
        if (!manager.InitRuntimeLog(runtime)) std::_Exit(1);
        ZEB_LOG(2) << "before";
        manager.Shutdown();
        ZEB_LOG(2) << "after";
        manager.Shutdown();  // a second shutdown is harmless
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  const auto lines = ReadRecords(runtime);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg:'before'"), std::string::npos);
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
