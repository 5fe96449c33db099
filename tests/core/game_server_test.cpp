// The core object on its own: initialisation and start rules, the event
// queue and its dispatcher, the protected-file check, the quit path through
// the main loop, and the console command actions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/MD5.h"
#include "protocol/ProtoPacker.h"
#include "src/CVideoUI.h"
#include "src/GameServer.h"
#include "support/temp_file.h"
#include "support/wait_until.h"

namespace zg = Zephorama::GAMESERVER;
using namespace std::chrono_literals;
using zeb_test::TempFile;
using zeb_test::WaitUntil;

namespace {

zg::GSInitParam IdleParam() {
  zg::GSInitParam param;
  param.container_id = 17;
  param.start_mode = 1;
  param.control_event_handle_interval = 10;
  param.reload_game_list_file_interval = 60000;
  param.version = "9.9.9(test)";
  return param;
}

// The digest the protected-file check compares against.
std::string Digest(const TempFile& file) {
  zg::MD5 md5;
  return md5.DigestFile(file.Path().c_str());
}

// Moves the clock by `step` and waits (bounded) until the main loop has seen
// the new time: a marker posted now, due just before the new time, runs only
// then, after every entry that fell due earlier.
bool AdvanceUntilLoopRan(zg::GameServer& server, zg::ManualClock& clock,
                         std::chrono::milliseconds step) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  zg::GameServerEvent marker;
  marker.id = 4100;
  marker.delay_ms = static_cast<std::uint32_t>(step.count()) - 1;
  marker.callback = [ran](std::int32_t, std::intptr_t, std::int32_t) { *ran = true; };
  server.PostEvent(marker);
  clock.Advance(step);
  return WaitUntil([&] { return ran->load(); }, 10s);
}

TEST(GameServerInit, ArgumentsStateAndProjectFlag) {
  zg::GameServer server;
  std::int32_t code = 0;
  EXPECT_FALSE(server.InitializeGS(nullptr, &code));
  EXPECT_EQ(code, -2);
  EXPECT_EQ(server.GetState(), zg::GameServer::kStateNew);

  const zg::GSInitParam param = IdleParam();
  ASSERT_TRUE(server.InitializeGS(&param, &code));
  EXPECT_EQ(server.GetState(), zg::GameServer::kStateInitialized);
  EXPECT_EQ(zg::ProtoPacker::Instance().GetProjFlag(), zg::kProjectFlag);
  EXPECT_EQ(server.GetInitParam().container_id, 17);
  EXPECT_EQ(server.GetInitParam().version, "9.9.9(test)");

  EXPECT_FALSE(server.InitializeGS(&param, &code));
  EXPECT_EQ(code, 65);
  EXPECT_EQ(server.GetState(), zg::GameServer::kStateInitialized);
}

TEST(GameServerStartup, RefusedBeforeInitialisationAndWithoutArguments) {
  zg::GameServer server;
  zg::GameStartupParam startup;
  std::int32_t code = 0;
  EXPECT_FALSE(server.Startup(&startup, &code));
  EXPECT_EQ(code, 65);
  const zg::GSInitParam param = IdleParam();
  ASSERT_TRUE(server.InitializeGS(&param, &code));
  EXPECT_FALSE(server.Startup(nullptr, &code));
  EXPECT_EQ(code, -2);
  EXPECT_EQ(server.GetState(), zg::GameServer::kStateInitialized);
}

TEST(GameServerStartup, GameModeFailsWithTheStartError) {
  zg::GameServer server;
  zg::GSInitParam param = IdleParam();
  param.start_mode = 2;
  std::int32_t code = 0;
  ASSERT_TRUE(server.InitializeGS(&param, &code));
  zg::GameStartupParam startup;
  startup.game = 5;
  EXPECT_FALSE(server.Startup(&startup, &code));
  EXPECT_EQ(code, 68);
}

class RunningServer : public ::testing::Test {
 protected:
  void Start(zg::GSInitParam param = IdleParam()) {
    std::int32_t code = 0;
    ASSERT_TRUE(server_.InitializeGS(&param, &code));
    zg::GameStartupParam startup;
    ASSERT_TRUE(server_.Startup(&startup, &code));
    ASSERT_EQ(server_.GetState(), zg::GameServer::kStateStarted);
  }

  // The main loop and the queue run on a clock that only the test moves.
  zg::ManualClock clock_;
  zg::GameServer server_{clock_};
};

TEST_F(RunningServer, MainLoopRunsDueEntriesInPostingOrder) {
  Start();
  std::mutex lock;
  std::vector<std::int32_t> ran;
  std::atomic<std::thread::id> runner{};
  auto record = [&](std::int32_t id, std::intptr_t param1, std::int32_t param2) {
    std::lock_guard<std::mutex> guard(lock);
    ran.push_back(id * 100 + static_cast<std::int32_t>(param1) + param2);
    runner = std::this_thread::get_id();
  };
  for (std::int32_t id : {1, 2, 3}) {
    zg::GameServerEvent event;
    event.id = id;
    event.delay_ms = 30;
    event.callback = record;
    event.param1 = 10;
    event.param2 = id;
    server_.PostEvent(event);
  }
  clock_.Advance(40ms);
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard<std::mutex> g(lock); return ran.size() == 3; }, 10s));
  EXPECT_EQ(ran, (std::vector<std::int32_t>{111, 212, 313}));
  EXPECT_NE(runner.load(), std::this_thread::get_id());  // the main-loop thread
}

TEST_F(RunningServer, CancelledEntriesNeverRun) {
  Start();
  std::atomic<int> runs{0};
  zg::GameServerEvent event;
  event.id = 4000;
  event.delay_ms = 200;
  event.callback = [&](std::int32_t, std::intptr_t, std::int32_t) { ++runs; };
  server_.PostEvent(event);
  server_.PostEvent(event);
  EXPECT_TRUE(server_.CancelEvent(4000));
  ASSERT_TRUE(AdvanceUntilLoopRan(server_, clock_, 400ms));  // the entries' time has passed
  EXPECT_EQ(runs.load(), 0);
}

// The quit event sets the quit flag; with no game start manager the main
// loop then takes its stop path.
TEST_F(RunningServer, ForceQuitStopsTheServerAndClosesTheQueue) {
  Start();
  server_.ForceQuit(0);
  EXPECT_EQ(server_.GetState(), zg::GameServer::kStateQuitting);
  clock_.Advance(20ms);
  ASSERT_TRUE(WaitUntil([&] { return server_.IsStopped(); }, 10s));

  std::atomic<int> runs{0};
  zg::GameServerEvent late;
  late.id = 4001;
  late.callback = [&](std::int32_t, std::intptr_t, std::int32_t) { ++runs; };
  server_.PostEvent(late);  // dropped
  EXPECT_FALSE(server_.CancelEvent(4001));
  server_.DispatchEvent(late);  // an entry with an action still runs
  EXPECT_EQ(runs.load(), 1);
  server_.Stop();  // already stopped: nothing changes
  EXPECT_TRUE(server_.IsStopped());
}

TEST_F(RunningServer, ProtectedFileMismatchForcesTheQuit) {
  TempFile guarded("game data");
  zg::GSInitParam param = IdleParam();
  param.protect_files[guarded.Path()] = Digest(guarded);
  Start(param);
  server_.DispatchEvent(zg::GameServerEvent{zg::kEventCheckProtectFiles, 0, {}, 0, 0});
  EXPECT_EQ(server_.GetState(), zg::GameServer::kStateStarted);  // still matching

  guarded.Write("patched game data");
  server_.DispatchEvent(zg::GameServerEvent{zg::kEventCheckProtectFiles, 0, {}, 0, 0});
  EXPECT_EQ(server_.GetState(), zg::GameServer::kStateQuitting);
  // The quit follows after 2 s.
  EXPECT_FALSE(server_.IsStopped());
  clock_.Advance(2010ms);
  ASSERT_TRUE(WaitUntil([&] { return server_.IsStopped(); }, 15s));
}

// On a clock that the test moves: the periodic protected-file check runs
// only once 15 s have passed, and the forced quit 2 s after a mismatch.
TEST(GameServerTimedChecks, ProtectedFileCheckEveryFifteenSecondsThenQuitAfterTwo) {
  TempFile guarded("game data");
  zg::ManualClock clock;
  zg::GameServer server(clock);
  zg::GSInitParam param = IdleParam();
  param.protect_files[guarded.Path()] = Digest(guarded);
  std::int32_t code = 0;
  ASSERT_TRUE(server.InitializeGS(&param, &code));
  zg::GameStartupParam startup;
  ASSERT_TRUE(server.Startup(&startup, &code));
  guarded.Write("patched game data");

  // The check, due only after 15 s, must not have run once the loop has
  // seen the clock move to just before.
  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 14990ms));
  EXPECT_EQ(server.GetState(), zg::GameServer::kStateStarted);
  clock.Advance(20ms);  // 15 s passed: the check finds the changed file
  ASSERT_TRUE(WaitUntil([&] { return server.GetState() == zg::GameServer::kStateQuitting; }, 10s));
  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 1990ms));
  EXPECT_FALSE(server.IsStopped());
  clock.Advance(20ms);
  EXPECT_TRUE(WaitUntil([&] { return server.IsStopped(); }, 10s));
}

TEST(GameServerProtectedFiles, EveryFileMustKeepItsDigest) {
  TempFile first("first");
  TempFile second("second");
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool passes;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"all equal", {{first.Path(), Digest(first)}, {second.Path(), Digest(second)}}, true},
      {"one differs", {{first.Path(), Digest(first)}, {second.Path(), Digest(first)}}, false},
      {"unreadable", {{first.Path() + ".missing", Digest(first)}}, false},
      {"unreadable against an empty digest", {{first.Path() + ".missing", ""}}, false},
  };
  for (const Case& test : cases) {
    zg::GameServer server;
    zg::GSInitParam param = IdleParam();
    param.protect_files = test.files;
    std::int32_t code = 0;
    ASSERT_TRUE(server.InitializeGS(&param, &code));
    EXPECT_EQ(server.CheckProtectedFiles(), test.passes) << test.name;
  }
}

TEST(GameServerStop, NewServerOnlyLogs) {
  zg::GameServer server;
  server.Stop();
  EXPECT_EQ(server.GetState(), zg::GameServer::kStateNew);
}

TEST(GameServerConsole, HelpPrintsTheCommandList) {
  zg::GameServer server;
  const zg::GSInitParam param = IdleParam();
  std::int32_t code = 0;
  ASSERT_TRUE(server.InitializeGS(&param, &code));
  ::testing::internal::CaptureStdout();
  server.OnConsoleCommand("help");
  server.OnConsoleCommand("showin");     // bound to nothing
  server.OnConsoleCommand("unknown");    // not in the table
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[+]\t********** CMD list **********\n"
            "[+]\t[help] - Show acceptable command list.\n"
            "[+]\t[hide]     - Hide video.\n"
            "[+]\t[reloadgf] - Reload game list file immediately.\n"
            "[+]\t[show]     - Display video.\n"
            "[+]\t[showin]   - Display video and accept input.\n");
}

TEST(VideoUI, ShowsOnceUntilHidden) {
  zg::CVideoUI video;
  video.Hide();  // nothing shown: nothing happens
  EXPECT_FALSE(video.IsShown());
  EXPECT_TRUE(video.Show());
  EXPECT_FALSE(video.Show());
  EXPECT_TRUE(video.IsShown());
  video.Hide();
  EXPECT_FALSE(video.IsShown());
  EXPECT_TRUE(video.Show());
}

}  // namespace
