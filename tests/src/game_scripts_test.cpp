// The configured script's jobs around a game, run as a real python3 stub:
// the exit-code tables, the archive download and upload, the sync lock file,
// a hanging preparation, and parameters whose secrets never reach the log.
#include <gtest/gtest.h>

#include <thread>

#include "support/runtime_log_capture.h"
#include "support/wait_until.h"
#include "tests/src/game_start_fixture.h"

namespace {

using namespace core_test;
using namespace std::chrono_literals;

TEST(ScriptResults, EnvironmentDetailFromRunnerResultAndExitCode) {
  struct Case {
    std::int32_t run_result;
    std::int32_t exit_code;
    std::int32_t detail;
  };
  const Case cases[] = {
      {-4, 9, 0},        // no script: the preparation is skipped
      {-1, 0, -1},       // could not start
      {-2, 0, -2},       // the runner's own time-out
      {0, 0, 0},         {0, 1, -4000}, {0, 2, -4000},
      {0, 3, 3},         {0, -999, -999}, {0, 3005, 3005},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(zg::GameServer::EnvPrepareDetail(test.run_result, test.exit_code), test.detail)
        << test.run_result << "/" << test.exit_code;
  }
}

TEST(ScriptResults, ArchiveDownloadDetailFromExitCode) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {1, 21}, {2, 22}, {3000, 3000}, {3001, 31}, {3005, 35}, {3016, 46}, {3017, 3017}, {-5, -5}, {7, 7}};
  for (const auto& [exit_code, detail] : cases) {
    EXPECT_EQ(zg::GameServer::ArchiveDownloadDetail(exit_code), detail) << exit_code;
  }
}

TEST_F(GameStartTest, ArchiveIsRestoredIntoTheGameFolderAndSkippedCountsAsSuccess) {
  Init();
  MakeGame(5, "demo");
  nux::GSMStartGame order = Order();
  AddArchive(order);
  Answer("download", "-999");
  ASSERT_TRUE(server_->StartGameWithRequest(order, nullptr, nullptr));
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  const nlohmann::json& download = calls[1];
  EXPECT_EQ(download["module"], "archive");
  EXPECT_EQ(download["do"], "download");
  EXPECT_EQ(download["zeb_id"], "17");
  EXPECT_EQ(download["game_path"], games_.string() + "/5-demo");
  EXPECT_EQ(download["archive_info"]["md5"], "archmd5");
  EXPECT_EQ(download["archive_info"]["zipPass"], "zip-SECRET-1");
  EXPECT_EQ(download["archive_info"]["down_cdn_url"], "https://cdn.example/archive.7z");
  // The archive's address replaces the order's CDN address in the record.
  EXPECT_EQ(fakes_.start->last_start->info.archive_down_url, "https://cdn.example/archive.7z");
  EXPECT_EQ(fakes_.start->last_start->info.archive_md5, "archmd5");
}

TEST_F(GameStartTest, IncompleteArchiveDetailsFailBeforeAnyArchiveScript) {
  Init();
  MakeGame(5, "demo");
  nux::GSMStartGame order = Order();
  AddArchive(order, "");
  std::int32_t code = 0;
  std::int32_t detail = -1;
  EXPECT_FALSE(server_->StartGameWithRequest(order, &code, &detail));
  EXPECT_EQ(code, 73);
  EXPECT_EQ(detail, 0);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0]["do"], "init");
}

// A missing script skips the preparation but fails the archive restore.
TEST_F(GameStartTest, MissingScriptSkipsThePreparationAndFailsTheRestore) {
  zg::GSInitParam param = Param();
  param.python_script = "absent.py";
  Init(param);
  MakeGame(5, "demo");
  EXPECT_TRUE(server_->StartGameWithRequest(Order(), nullptr, nullptr));
  GameStartTest::TearDown();
  Init(param);
  nux::GSMStartGame order = Order();
  AddArchive(order);
  std::int32_t code = 0;
  std::int32_t detail = -1;
  EXPECT_FALSE(server_->StartGameWithRequest(order, &code, &detail));
  EXPECT_EQ(code, 73);
  EXPECT_EQ(detail, 0);
}

// The upload names the player by the account of the online request the
// session handler keeps, which may differ from the start order's.
TEST_F(GameStartTest, ArchiveUploadAtGameEndCarriesTheStopOrdersUploadDetails) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  fakes_.handler->Keep([&] { fakes_.handler->online.set_user_id("online-user-3"); });
  Init();
  MakeGame(5, "demo");
  nux::GSMStartGame order = Order();
  AddArchive(order);
  Answer("download", "0");
  ASSERT_TRUE(server_->StartGameWithRequest(order, nullptr, nullptr));
  Q9::PROTOCOLS::StopAppStream stop;
  auto* upload = stop.mutable_archive_upload_spec()->mutable_uploadspec();
  upload->set_archiveid(4242);
  upload->set_file("save.7z");
  upload->set_archivepassword("pw-SECRET-2");
  upload->set_archivetoken("tok-SECRET-3");
  upload->mutable_ossspec()->set_bucket("bucket");
  upload->mutable_ossspec()->set_region("region");
  upload->mutable_ossspec()->set_accesskeyid("AKID");
  upload->mutable_ossspec()->set_secretaccesskey("sk-SECRET-4");
  upload->mutable_ossspec()->set_sessiontoken("st-SECRET-5");
  server_->OnIndexerStopAppStream(stop);
  server_->DoGameEnd(0);
  server_->DoGameEnd(0);  // once per process
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  const nlohmann::json& sent = calls[2];
  EXPECT_EQ(sent["do"], "upload");
  EXPECT_EQ(sent["sid"], "77");
  EXPECT_EQ(sent["user_id"], "online-user-3");
  EXPECT_EQ(sent["game_id"], "5");
  EXPECT_EQ(sent["game_path"], games_.string() + "/5-demo");
  EXPECT_EQ(sent["last_save_md5"], "archmd5");
  EXPECT_EQ(sent["in_vm"], "false");
  EXPECT_EQ(sent["upload_info"]["archiveId"], "4242");
  EXPECT_EQ(sent["upload_info"]["zipPass"], "pw-SECRET-2");
  EXPECT_EQ(sent["upload_info"]["ossSpec"]["secretAccessKey"], "sk-SECRET-4");

  // The secrets reached the script, never the log.
  EXPECT_FALSE(zeb_test::RuntimeLogLinesWith("[GameServer::UploadPersonalStorage] return:0").empty());
  for (const char* secret : {"zip-SECRET-1", "pw-SECRET-2", "tok-SECRET-3", "sk-SECRET-4", "st-SECRET-5"}) {
    EXPECT_TRUE(zeb_test::RuntimeLogLinesWith(secret).empty()) << secret;
  }
  EXPECT_FALSE(zeb_test::RuntimeLogLinesWith("\"zipPass\":\"***\"").empty());
}

// The lock file is taken when its first line is empty or already ours.
struct LockCase {
  const char* name;
  std::string content;  // nullopt-like: "<none>" for no file
  std::string use_local_disk;
  std::string after;
};

class SyncLock : public GameStartTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SyncLock, TakesTheGameDiskOnlyWhenFreeOrOurs) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  const LockCase& test = GetParam();
  zg::GSInitParam param = Param();
  param.synclock_path = sync_.string();
  Init(param);
  MakeGame(5, "demo");
  const fs::path lock = sync_ / "5.synclock";
  if (test.content != "<none>") zeb_test::WriteFile(lock, test.content);
  ASSERT_TRUE(server_->StartGameWithRequest(Order(), nullptr, nullptr));
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0]["use_local_game_disk"], test.use_local_disk);
  if (test.content == "<none>") {
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(own_lines_.Of("[PrepareGameEnv] sync lock file failed. file:" + lock.string()),
              1u);
  } else {
    EXPECT_EQ(zeb_test::ReadFile(lock), test.after);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SyncLock,
    ::testing::Values(LockCase{"Empty", "", "true", "DAvud"},
                      LockCase{"Ours", "DAvud\r\nmore", "true", "DAvud\r\nmore"},
                      LockCase{"OtherUser", "other-host\n", "false", "other-host\n"},
                      LockCase{"Missing", "<none>", "false", ""}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// The lock is tried once per process, whether the first try took it or
// found no lock file: a later preparation sends "false" without trying,
// though the lock is still held or a free lock file has appeared since.
TEST_F(GameStartTest, SecondPreparationDoesNotTryTheLockAgain) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  for (const bool file_at_first_try : {true, false}) {
    SCOPED_TRACE(file_at_first_try ? "lock taken at first" : "no lock file at first");
    const zeb_test::RuntimeLogDelta lines;
    fs::remove(scripts_ / "calls.jsonl");
    fs::remove(sync_ / "5.synclock");
    zg::GSInitParam param = Param();
    param.synclock_path = sync_.string();
    Init(param);
    if (file_at_first_try) zeb_test::WriteFile(sync_ / "5.synclock", "");
    zg::GameStartInfo info;
    info.game_id = 5;
    std::int32_t detail = -1;
    ASSERT_TRUE(server_->PrepareGameEnvironment(0, info, "en", "", 1, 0, "", "", detail));
    if (!file_at_first_try) zeb_test::WriteFile(sync_ / "5.synclock", "");
    ASSERT_TRUE(server_->PrepareGameEnvironment(0, info, "en", "", 1, 0, "", "", detail));
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["use_local_game_disk"], file_at_first_try ? "true" : "false");
    EXPECT_EQ(calls[1]["use_local_game_disk"], "false");
    EXPECT_EQ(lines.Of("[PrepareGameEnv] already tried sync file lock."), 1u);
    EXPECT_EQ(zeb_test::ReadFile(sync_ / "5.synclock"), file_at_first_try ? "DAvud" : "");
    server_.reset();
  }
}

TEST_F(GameStartTest, SyncLockFolderUnsetSwitchesTheLockOff) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  Init();
  MakeGame(5, "demo");
  ASSERT_TRUE(server_->StartGameWithRequest(Order(), nullptr, nullptr));
  EXPECT_EQ(own_lines_.Of("[PrepareGameEnv] sync lock func closed."), 1u);
}

// A script that outlives the wait fails the start with 74 and detail 0; while
// it runs no other preparation starts, so two scripts never overlap. The wait
// runs by the core's manual clock: it runs out only when the test moves the
// clock on, however slowly python3 starts.
TEST_F(GameStartTest, HangingPreparationTimesOutAndBlocksTheNextUntilItEnds) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  env_timeout_ = 1000ms;
  Init();
  MakeGame(5, "demo");
  zeb_test::WriteFile(scripts_ / "hold-init", "");
  Answer("init", "9");  // the late result is discarded
  // Once the script runs, its wait runs out.
  std::thread mover([&] {
    zeb_test::WaitUntil([&] { return !Calls().empty(); }, 60s);
    clock_.Advance(2s);
  });
  std::int32_t code = 0;
  std::int32_t detail = -1;
  EXPECT_FALSE(server_->StartGameWithRequest(Order(), &code, &detail));
  mover.join();
  EXPECT_EQ(code, 74);
  EXPECT_EQ(detail, 0);  // the worker had not finished
  EXPECT_EQ(own_lines_.Of("[StartGame] prepare game environment timeout"), 1u);

  code = 0;
  EXPECT_FALSE(server_->StartGameWithRequest(Order(), &code, nullptr));
  EXPECT_EQ(code, 74);
  EXPECT_EQ(own_lines_.Of("the previous environment preparation is still running"), 1u);
  EXPECT_EQ(Calls().size(), 1u);

  // Once the first script has ended, the next start runs its own and waits
  // for it: the clock stands still.
  fs::remove(scripts_ / "hold-init");
  ASSERT_TRUE(zeb_test::WaitUntil(
      [&] { return own_lines_.Of("RunScript returns:0ret code:9") > 0; }, 60s));
  fs::remove(scripts_ / "answer-init");
  EXPECT_TRUE(server_->StartGameWithRequest(Order(), nullptr, nullptr));
  EXPECT_EQ(Calls().size(), 2u);
}

}  // namespace
