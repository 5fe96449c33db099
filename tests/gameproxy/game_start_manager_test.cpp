// The game start manager against a recording core, IO handler and a
// stand-in proxy implementation behind the real facade.
#include <gtest/gtest.h>

#include <algorithm>

#include "GSINNER.pb.h"
#include "GameProxy/CGameStartManager.h"
#include "GameProxy/CGameXmlConfig.h"
#include "common/NamedChannelTable.h"
#include "gameproxy_fakes.h"
#include "support/runtime_log_capture.h"

namespace gameproxy_test {
namespace {

// The journal is declared before the owner and the host because both keep a reference to it, and
// members are built in declaration order. Tests hold the manager as a local, so it is gone before
// the owner it was given is destroyed.
class GameStartManagerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the log assertions are not tried
  // when there is no runtime log to read.
  void SetUp() override { ASSERT_FALSE(zeb_test::RuntimeLogPath().empty()); }

  // With with_stand_in false the make_proxy hook stays empty and the manager falls back to its own
  // default proxy. The exit hook is replaced in both cases, because a real process exit would end
  // the test run; here it only leaves a journal entry.
  std::shared_ptr<zg::CGameStartManager> MakeManager(bool with_stand_in = true) {
    zg::CGameStartManager::Hooks hooks;
    hooks.exit_process = [this](int code) { journal.Add("exit " + std::to_string(code)); };
    if (with_stand_in) {
      hooks.make_proxy = [this] {
        auto facade = std::make_shared<zg::CGameProxy>([this](std::int32_t) {
          auto impl = std::make_shared<StandInProxy>(journal, behaviour);
          last_impl = impl;
          return impl;
        });
        // Only a weak pointer is kept, so the list does not prolong a facade's life and expired()
        // tells whether the manager and the host have both let go.
        facades.push_back(facade);
        return facade;
      };
    }
    auto manager = std::make_shared<zg::CGameStartManager>(owner, std::move(hooks));
    zg::GameStartManagerSettings settings;
    // This differs from the container id in the start request, so a test can tell which of the two
    // ends up in the proxy configuration.
    settings.container_id = 4200;
    settings.elementary_stream_path = "/tmp/es";
    manager->SetSettings(settings);
    return manager;
  }

  static zg::GameStartInfo Info(std::int32_t capture_mode = 3) {
    zg::GameStartInfo info;
    info.game_id = 17;
    info.game_pkg_path = "/games/17";
    info.game_xml_path = "/games/17/Game.xml";
    info.start_app_param = "-windowed";
    info.capture_mode = capture_mode;
    return info;
  }

  // Sends one complete request through the manager. The grab mode comes from the fixture member,
  // so a test that wants another one sets it before calling this.
  bool Start(zg::CGameStartManager& manager, zg::GameStartInfo info = Info()) {
    zg::GameStartRequest request;
    request.host = &host;
    request.info = info;
    request.container_id = 0x100000005LL;
    request.start_cid = 4242;
    request.grab_mode = grab_mode;
    request.sync_mode = 1;
    request.client_cursor = true;
    request.launch_width = 1280;
    request.launch_height = 720;
    return manager.StartGame(request);
  }

  bool Has(const std::string& entry) const { return journal.Count(entry) > 0; }

  Journal journal;
  FakeOwner owner{journal};
  FakeHost host{journal};
  StartBehaviour behaviour = StartBehaviour::kSucceed;
  std::int32_t grab_mode = zg::kGrabModeDesktopDuplication;
  std::shared_ptr<StandInProxy> last_impl;
  std::vector<std::weak_ptr<zg::CGameProxy>> facades;
};

TEST_F(GameStartManagerTest, SettingsClampTheLoadWaits) {
  struct Case {
    std::uint32_t max, min, want_max, want_min;
  };
  // A maximum of 0 becomes 60. The minimum is then compared with the resulting maximum and
  // replaced by 6 when it is equal or larger: 0/70 gives 60/6 and 30/30 gives 30/6, while 90/89
  // stays as it is. A minimum of 0 is kept, as 0/0 gives 60/0.
  const Case cases[] = {{0, 0, 60, 0}, {0, 70, 60, 6}, {30, 30, 30, 6}, {5, 9, 5, 6}, {60, 6, 60, 6}, {90, 89, 90, 89}};
  for (const Case& c : cases) {
    // Each row gets its own manager, so no value from an earlier row can carry over.
    zg::CGameStartManager manager(owner);
    zg::GameStartManagerSettings settings;
    settings.wait_game_load_max_time = c.max;
    settings.wait_game_load_min_time = c.min;
    settings.container_id = 9;
    EXPECT_TRUE(manager.SetSettings(settings));
    EXPECT_EQ(manager.Settings().wait_game_load_max_time, c.want_max) << c.max << "/" << c.min;
    EXPECT_EQ(manager.Settings().wait_game_load_min_time, c.want_min) << c.max << "/" << c.min;
    EXPECT_EQ(manager.Settings().container_id, 9);
  }
}

TEST_F(GameStartManagerTest, ModesWithoutImplementationFailTheStartWithoutHanging) {
  auto manager = MakeManager(false);
  EXPECT_FALSE(Start(*manager, Info(1)));
  // The requested mode is readable even though its initialisation failed, and the host is not
  // handed a proxy in that case.
  EXPECT_EQ(manager->GetCaptureMode(), 1);
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("[StartGame]init capture mode = 1 failed").size(), 1u);
  EXPECT_FALSE(Has("host.SetGameProxy"));
}

TEST_F(GameStartManagerTest, DefaultProxyRunsTheFrameBufferImplementation) {
  auto manager = MakeManager(false);
  // The configuration is one object shared by the whole process, so the name is cleared here
  // instead of relying on what another test left in it.
  zg::CGameXmlConfig::Instance().exe_name.clear();
  // Mode 3 reaches the real implementation, which refuses a game without an
  // executable after its initialisation succeeded.
  EXPECT_FALSE(Start(*manager, Info(3)));
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("[StartGame]init capture mode = 3 failed").size(), 0u);
  // The host receives the proxy after the initialisation and before the game is started, so a
  // refused game still leaves this entry.
  EXPECT_TRUE(Has("host.SetGameProxy"));
  EXPECT_GE(zeb_test::RuntimeLogLinesWith("[CFBCGameProxy::StartGame] Game proc path is empty.").size(), 1u);
}

TEST_F(GameStartManagerTest, StartBindsTheCoreAndLaunchesTheGame) {
  grab_mode = 3;  // the configured game-window capture reaches the proxy
  zg::CGameXmlConfig::Instance().kill_explorer = true;
  zg::CGameXmlConfig::Instance().keyboard_input_mode = 2;
  auto manager = MakeManager();
  ASSERT_TRUE(Start(*manager));
  EXPECT_EQ(manager->GetCaptureMode(), 3);

  // The whole sequence is compared because the order matters: the callbacks are registered before
  // the implementation initialises, the host holds the proxy before the game starts, and key
  // monitoring follows a successful start. In "5 1 0" the 5 is the cut container id, the 1 is
  // start_now and the 0 is keep_display.
  const std::vector<std::string> want = {"owner.RegisterProxyCallbacks", "impl.Initialize", "host.SetGameProxy",
                                         "impl.StartGame /games/17/Game.xml 5 1 0", "host.StartKeyMonitor -1"};
  EXPECT_EQ(journal.Entries(), want);

  const zg::GameLaunchRecord& launch = last_impl->launch;
  EXPECT_TRUE(launch.kill_explorer);
  EXPECT_EQ(launch.game_id, 17);
  EXPECT_EQ(launch.game_path, "/games/17");
  EXPECT_EQ(launch.game_xml_path, "/games/17/Game.xml");
  EXPECT_EQ(launch.extra_args, "-windowed");
  EXPECT_EQ(launch.display_width, 1280u);
  EXPECT_EQ(launch.display_height, 720u);

  zg::GameProxyCfg& cfg = last_impl->config_seen;
  EXPECT_EQ(cfg.container_id, 4200);  // the settings' id, not the start's
  EXPECT_EQ(cfg.elementary_stream_path, "/tmp/es");
  EXPECT_EQ(cfg.grab_mode, 3);
  EXPECT_EQ(manager->StartCid(), 4242);
  EXPECT_EQ(cfg.sync_mode, 1);
  EXPECT_TRUE(cfg.client_cursor);
  EXPECT_FALSE(cfg.multi_encoder);
  EXPECT_EQ(cfg.keyboard_input_mode, 2);
  EXPECT_EQ(cfg.audio_device_name, "CABLE Input");
  EXPECT_EQ(cfg.start_info.game_id, 17);
  EXPECT_EQ(cfg.optimised_pacing, 0);

  // The copied configuration also carries callables. Calling them here shows that they lead back
  // to the fake owner and the fake host; the client type 6 is the fake owner's fixed answer.
  cfg.on_game_started();
  cfg.report_process("{\"pid\":1}");
  cfg.set_output_paused(true);
  EXPECT_EQ(cfg.get_host_client_type(), 6);
  EXPECT_TRUE(Has("owner.StampGameReadyTime"));
  EXPECT_TRUE(Has("owner.AddProcessReport {\"pid\":1}"));
  EXPECT_TRUE(Has("host.SetOutputPaused 1"));

  // The core's entries reach the proxy; the manager binds the registration.
  zg::GameProxyCallbacks& callbacks = last_impl->GetCallbacks();
  // The callback takes a non-const reference, so the packet has to be a named string.
  std::string packet = "frame";
  callbacks.framed_packet(packet);
  EXPECT_TRUE(Has("owner.framed_packet frame"));
  EXPECT_TRUE(static_cast<bool>(callbacks.register_game_process));
  // A registering game process records its in-game agent channel under its
  // path, whatever the letter case.
  zg::NamedChannelTable& table = zg::NamedChannelTable::Instance();
  table.Clear();
  // The name is entered first with value 0, and the registration then fills that same entry with
  // 23. A table size of still 1 shows that the differently cased path did not add a second entry.
  table.AddName("/games/17/game", 0);
  NUX::PROTOCOLS::RegisterGameProcess registration;
  registration.set_proc_path("/GAMES/17/game");
  registration.set_iga_cc(23);
  callbacks.register_game_process(registration);
  ASSERT_EQ(table.Entries().size(), 1u);
  EXPECT_TRUE(table.IsReady());
  EXPECT_EQ(table.Entries()[0].value, 23);
  // The table is shared by the process, so it is left empty for the tests that follow.
  table.Clear();
}

TEST_F(GameStartManagerTest, TwoStartsInARowBuildANewFacadeAndReleaseTheFirst) {
  auto manager = MakeManager();
  ASSERT_TRUE(Start(*manager));
  ASSERT_TRUE(Start(*manager));
  ASSERT_EQ(facades.size(), 2u);
  EXPECT_TRUE(facades[0].expired());
  EXPECT_EQ(host.held_proxy, manager->CurrentProxy());
  EXPECT_EQ(journal.Count("impl.Initialize"), 2);
}

TEST_F(GameStartManagerTest, AFailedGameStartKeepsTheFacadeWithTheHost) {
  behaviour = StartBehaviour::kFail;
  auto manager = MakeManager();
  EXPECT_FALSE(Start(*manager));
  EXPECT_NE(manager->CurrentProxy(), nullptr);
  EXPECT_EQ(host.held_proxy, manager->CurrentProxy());
  // Key monitoring belongs to a running game, so a start that returned false must not reach it.
  EXPECT_FALSE(Has("host.StartKeyMonitor -1"));
  // No game runs, so its end reaches nobody.
  manager->OnGameExit(3);
  EXPECT_FALSE(Has("owner.DoGameEnd 3"));
}

TEST_F(GameStartManagerTest, AStartThreadThatThrowsFailsTheStartAndTheNextOneStillRuns) {
  behaviour = StartBehaviour::kThrow;
  auto manager = MakeManager();
  EXPECT_FALSE(Start(*manager));
  // An exception that leaves a std::thread function terminates the process, so it has to be caught
  // inside the start thread and turned into a false result with one log line.
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("start thread failed: no game executable").size(), 1u);
  behaviour = StartBehaviour::kSucceed;
  EXPECT_TRUE(Start(*manager));
}

TEST_F(GameStartManagerTest, TheGameEndReachesTheCoreOncePerGame) {
  auto manager = MakeManager();
  ASSERT_TRUE(Start(*manager));
  const zeb_test::RuntimeLogDelta own_lines;
  last_impl->OnGameExit(7);
  last_impl->OnGameExit(7);
  ASSERT_TRUE(journal.WaitFor("impl.HandleGameExit", 2));
  ASSERT_TRUE(journal.WaitFor("owner.DoGameEnd 7"));
  // Both exits must have passed through the manager before the count is taken; otherwise a count
  // of 1 could merely mean that the second exit was still on its way.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return own_lines.Of("CGameStartManager OnGameExit") == 2; }));
  EXPECT_EQ(journal.Count("owner.DoGameEnd 7"), 1);

  // The next game ends on its own.
  ASSERT_TRUE(Start(*manager));
  // Called directly on the manager, the end is visible at once, so no wait is needed. The new
  // start has also made the manager ready to report an end again.
  manager->OnGameExit(0);
  EXPECT_EQ(journal.Count("owner.DoGameEnd 0"), 1);
}

TEST_F(GameStartManagerTest, QuitBeforeAnyStartEndsTheProcessWithZero) {
  auto manager = MakeManager();
  manager->QuitGame();
  const std::vector<std::string> want = {"exit 0"};
  EXPECT_EQ(journal.Entries(), want);
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("CGameStartManager::QuitGame").size(), 1u);
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("QuitGame success,close process").size(), 1u);
}

TEST_F(GameStartManagerTest, QuitRestoresTheDisplayEndsTheGameAndThenTheProcess) {
  auto manager = MakeManager();
  ASSERT_TRUE(Start(*manager));
  // The start leaves its own entries, so their number is remembered and they are cut off before
  // the quit sequence is compared.
  const std::size_t before = journal.Entries().size();
  manager->QuitGame();
  std::vector<std::string> entries = journal.Entries();
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(before));
  // The process exit has to come last, since with the real hook nothing after it would run. The
  // display is restored before the game is terminated, and the core hears of the end before the
  // process goes.
  const std::vector<std::string> want = {"impl.RestoreResolution", "impl.TerminateGameProcess", "impl.QuitGame",
                                         "impl.HandleGameExit",    "owner.DoGameEnd 0",          "exit 0"};
  EXPECT_EQ(entries, want);
}

TEST_F(GameStartManagerTest, ResolutionAndConfigurationGoToTheProxyOnlyWhenOneExists) {
  auto manager = MakeManager();
  manager->AdjustResolution(1920, 1080);
  manager->SetPaasConfig("{}");
  EXPECT_FALSE(manager->NotifyFirstStreaming());
  // Without a proxy these calls are dropped, not stored: the journal stays empty, and the same
  // calls have to be made again after the start.
  EXPECT_TRUE(journal.Entries().empty());
  ASSERT_TRUE(Start(*manager));
  manager->AdjustResolution(1920, 1080);
  manager->SetPaasConfig("{}");
  EXPECT_TRUE(manager->NotifyFirstStreaming());
  EXPECT_TRUE(Has("impl.AdjustResolution"));
  EXPECT_TRUE(Has("impl.SetPaasConfig"));
}

}  // namespace
}  // namespace gameproxy_test
