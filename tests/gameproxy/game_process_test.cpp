// The game started, watched and ended through the frame-buffer-capture proxy
// with real processes: the test game and the game process monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GameProxy/CDisplayResolutionManager.h"
#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/FBCObjectEx/WindowsGraphicsCapture.h"
#include "GameProxy/CGameProcessMonitorClient.h"
#include "GameProxy/CGameProxy.h"
#include "GameProxy/CGameXmlConfig.h"
#include "GameProxy/GameArguments.h"
#include "GameProxy/GameProcessList.h"
#include "platform/child_process.h"
#include "platform/process_snapshot.h"
#include "platform/private_link.h"
#include "fbcobjectex/recording_encoder.h"
#include "gameproxy/window_capture_fakes.h"
#include "platform/media/display_table.h"
#include "platform/media/window_table.h"
#include "tests/doubles/synthetic_desktop.h"
#include "platform/media/x11_window_duplication.h"
#include "platform/media/x11_window_system.h"
#include "support/files.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "protocol_common_old.pb.h"
#include "zeb_indexer.pb.h"
#include "protocol_common.pb.h"
#include "GSINNER.pb.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool ProcessGone(int pid) {
  const std::optional<zp::ProcessEntry> entry = zp::ReadProcess(pid);
  return !entry || entry->Ended();
}

// A game root with a copy of the test game in its own folder, and a proxy
// facade over the real implementation that records the game-state reports.
class GameProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    game_folder_ = root_.path() / "Games" / "Test Game";
    fs::create_directories(game_folder_);
    // The monitor watches the game by name: a name of this test process's own
    // keeps games of tests running beside it out of its list.
    game_name_ = "testgame" + std::to_string(zp::CurrentProcessId());
    game_ = (game_folder_ / game_name_).string();
    fs::copy_file(ZEB_TEST_GAME_PATH, game_);
    zg::CGameXmlConfig& xml = zg::CGameXmlConfig::Instance();
    xml = zg::CGameXmlConfig();
    xml.exe_name = game_;
    xml.kill_proc_list = {game_name_};
    options_.game_roots = {(root_.path() / "Games").string() + "/"};
    options_.monitor_program = ZEB_GAME_PROCESS_MONITOR_PATH;
    options_.watch_pace = milliseconds(50);
    options_.crash_watch_pace = milliseconds(100);
    // No display here: both grabbers capture a synthetic screen.
    zp::SyntheticDesktop::Settings desktop;
    desktop.width = 160;
    desktop.height = 90;
    desktop.present_rate = 30;
    const std::shared_ptr<zp::SyntheticDesktop> screen = zp::SyntheticDesktop::Create(desktop);
    options_.desktop_grab.open_duplication = [screen] { return screen->Duplicate(); };
    options_.window_capture.make_grabber = [screen]() -> zg::IWindowCaptureGrabber* {
      zg::WindowsGraphicsCapture::Options grab;
      grab.open_screen = [screen] { return screen->Duplicate(); };
      return new zg::WindowsGraphicsCapture(grab);
    };
    launch_.game_id = 42;
    launch_.game_path = game_folder_.string();
    launch_.game_xml_path = (game_folder_ / "Game.xml").string();
  }

  // Makes the facade and its implementation; false when either step fails.
  bool Initialize() {
    facade_ = std::make_shared<zg::CGameProxy>([this](std::int32_t) {
      implementation_ = std::make_shared<zg::CFBCGameProxy>(options_);
      return implementation_;
    });
    zg::GameProxyCfg cfg;
    cfg.container_id = 7788;
    cfg.grab_mode = grab_mode_;
    cfg.on_game_started = [this] { started_ = true; };
    cfg.on_game_exit = [this](std::uint32_t exit_code) {
      std::lock_guard<std::mutex> guard(lock_);
      game_exits_.push_back(exit_code);
    };
    zg::GameProxyCallbacks callbacks = callbacks_;
    callbacks.game_state_event = [this](Q9::PROTOCOLS::Event_ZEB2IDX& report) {
      std::lock_guard<std::mutex> guard(lock_);
      reports_.push_back(report);
    };
    return facade_->Initialize(cfg, callbacks, zg::kCaptureModeFrameBuffer);
  }

  bool Start() {
    return Initialize() && facade_->StartGame(launch_.game_xml_path, 0, "", launch_, zg::ProxyStartOptions{});
  }

  std::vector<Q9::PROTOCOLS::Event_ZEB2IDX> Reports() {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }

  bool WaitForReport() {
    return zeb_test::WaitUntil([this] { return !Reports().empty(); });
  }

  void TearDown() override {
    if (implementation_ && implementation_->GamePid() > 0) zp::KillProcessById(implementation_->GamePid());
    facade_.reset();
    implementation_.reset();
  }

  zeb_test::TempFolder root_{"zeb-game-root"};
  fs::path game_folder_;
  std::string game_name_;
  std::string game_;
  zg::CFBCGameProxy::Options options_;
  std::int32_t grab_mode_ = zg::kGrabModeDesktopDuplication;
  zg::GameLaunchRecord launch_;
  std::shared_ptr<zg::CGameProxy> facade_;
  std::shared_ptr<zg::CFBCGameProxy> implementation_;
  bool started_ = false;
  std::mutex lock_;
  std::vector<Q9::PROTOCOLS::Event_ZEB2IDX> reports_;
  std::vector<std::uint32_t> game_exits_;  // the codes the facade handed on as the game's end
  zg::GameProxyCallbacks callbacks_;  // the entries a test fills
};

TEST_F(GameProcessTest, ArgumentsWithQuotesAndBlanksArriveUnchanged) {
  const std::string record = (root_.path() / "args.txt").string();
  zg::CGameXmlConfig::Instance().exe_args =
      "--record=" + record + " \"two  words\" say\\\"hi\\\" 'single' \"\" --run-ms=20000";
  launch_.extra_args = "player \"quoted\"  $HOME *.txt";
  ASSERT_TRUE(Start());
  EXPECT_TRUE(started_);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return fs::exists(record); }));
  const std::vector<std::string> expected{game_folder_.string(), "--record=" + record, "two  words", "say\"hi\"",
                                          "'single'", "", "--run-ms=20000", "player \"quoted\"  $HOME *.txt"};
  EXPECT_EQ(Lines(zeb_test::ReadFile(record)), expected);
}

struct ExitCase {
  const char* name;
  std::int32_t configured;
  std::string game_ending;  // the test game's option
  bool normal;
};

class GameExitReport : public GameProcessTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(GameExitReport, ReachesTheIndexerReportPath) {
  zg::CGameXmlConfig::Instance().exit_code = GetParam().configured;
  zg::CGameXmlConfig::Instance().exe_args = "--run-ms=300 " + GetParam().game_ending;
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitForReport());
  const auto report = Reports().front();
  EXPECT_EQ(report.container_id(), 7788);
  if (GetParam().normal) {
    EXPECT_EQ(report.msg(), "Normal exit of the game");
    EXPECT_EQ(report.error_code(), 116032);
    EXPECT_EQ(report.quit_reason(), Q9::PROTOCOLS::GAME_INNER_QUITE);
  } else {
    EXPECT_EQ(report.msg(), "Game process crashes");
    EXPECT_EQ(report.error_code(), 116031);
    EXPECT_EQ(report.quit_reason(), Q9::PROTOCOLS::GAME_CRASH);
  }
  // The monitor ends once it has told the game's end.
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return ProcessGone(implementation_->MonitorPid()); }));
  EXPECT_EQ(Reports().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GameExitReport,
    ::testing::Values(ExitCase{"ZeroConfiguredZeroEnd", 0, "--exit-code=0", true},
                      ExitCase{"ZeroConfiguredOneEnd", 0, "--exit-code=1", false},
                      ExitCase{"ThreeConfiguredZeroEnd", 3, "--exit-code=0", false},
                      ExitCase{"ThreeConfiguredThreeEnd", 3, "--exit-code=3", true},
                      ExitCase{"MinusOneConfiguredArrivesAs255", -1, "--exit-code=255", true},
                      ExitCase{"KilledBySignalIsACrash", 0, "--signal=9", false},
                      ExitCase{"AbortIsACrash", 134, "--signal=6", false},
                      // Gone before the monitor first looks for it.
                      ExitCase{"AnAtOnceEndIsToldToo", 0, "--run-ms=0", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The quit hands on the game's own end: its exit code, 128 + the signal that
// ended it, or 0 for a game that still ran when the agent quit.
TEST_F(GameProcessTest, TheQuitHandsOnTheExitCodeOfAGameThatEndedByItself) {
  const struct {
    const char* ending;
    std::uint32_t handed_on;
  } cases[] = {{"--run-ms=300 --exit-code=3", 3}, {"--run-ms=300 --signal=9", 137}, {"--run-ms=20000", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    zg::CGameXmlConfig::Instance().exe_args = c.ending;
    reports_.clear();
    game_exits_.clear();
    ASSERT_TRUE(Start());
    if (c.handed_on != 0) { ASSERT_TRUE(WaitForReport()); }
    ASSERT_TRUE(facade_->QuitGame());
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_EQ(game_exits_, std::vector<std::uint32_t>{c.handed_on});
  }
}

// A game that ignores the end request, and a helper it started, do not
// outlive the agent's quit; a process of the same name that did not come
// from the game is left alone.
TEST_F(GameProcessTest, TheQuitEndsTheGameAndItsHelpersThatIgnoreTheEndRequest) {
  options_.end_wait = milliseconds(300);
  const std::string helper_file = (root_.path() / "helper.pid").string();
  zg::CGameXmlConfig::Instance().exe_args = "--run-ms=30000 --ignore-term --child-pid-file=" + helper_file;
  zp::ChildSpawnRequest stranger_request;
  stranger_request.program = game_;
  stranger_request.arguments = {game_, "--run-ms=30000"};
  zp::ChildProcess stranger = zp::ChildProcess::Spawn(stranger_request);
  ASSERT_TRUE(stranger.Valid());
  ASSERT_TRUE(Start());
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return fs::exists(helper_file); }, seconds(10)));
  const int helper = std::stoi(zeb_test::ReadFile(helper_file));
  const int game = implementation_->GamePid();
  ASSERT_FALSE(ProcessGone(helper));
  const zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(facade_->QuitGame());
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return ProcessGone(game) && ProcessGone(helper); }, seconds(10)));
  EXPECT_EQ(log.Of("[CFBCGameProxy::QuitGame] 2 processes of the game asked to end"), 1u);
  EXPECT_EQ(log.Of("[CFBCGameProxy::QuitGame] 2 processes of the game still ran after 300 ms and were killed"), 1u);
  EXPECT_TRUE(stranger.IsRunning());
  stranger.Kill();
  stranger.WaitExit(seconds(5));
}

TEST_F(GameProcessTest, StopGameEndsTheMonitorWithoutAReport) {
  zg::CGameXmlConfig::Instance().exe_args = "--run-ms=20000";
  ASSERT_TRUE(Start());
  const int monitor = implementation_->MonitorPid();
  ASSERT_GT(monitor, 0);
  // The exit watch makes its stop descriptor as it starts.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return implementation_->TerminateGameProcess(); }));
  EXPECT_TRUE(ProcessGone(monitor));
  EXPECT_FALSE(implementation_->GameRunning());
  EXPECT_TRUE(facade_->StopGame());  // nothing left to stop: still true
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(GameProcessTest, ExecutableOutsideTheGameRootsIsRefused) {
  zeb_test::TempFolder elsewhere("zeb-not-a-root");
  const std::string outside = elsewhere / "testgame";
  fs::copy_file(ZEB_TEST_GAME_PATH, outside);
  fs::create_symlink(outside, game_folder_ / "link-out");
  const zeb_test::RuntimeLogDelta log;
  for (const std::string& exe : {outside, (game_folder_ / "link-out").string(),
                                 (game_folder_ / ".." / ".." / ".." / elsewhere.path().filename()).string() +
                                     "/testgame",
                                 game_folder_.string()}) {
    SCOPED_TRACE(exe);
    zg::CGameXmlConfig::Instance().exe_name = exe;
    EXPECT_FALSE(Start());
    EXPECT_EQ(implementation_->MonitorPid(), 0);
  }
  EXPECT_EQ(log.Of("Game proc is not a program inside a game root"), 4u);
  zg::CGameXmlConfig::Instance().exe_name = "testgame";
  EXPECT_FALSE(Start());
  EXPECT_EQ(log.Of("[CFBCGameProxy::StartGame] Game proc path is empty."), 1u);
}

TEST_F(GameProcessTest, OverlongStartParameterIsRefused) {
  launch_.extra_args = std::string(zg::kMaxStartParamBytes + 1, 'x');
  EXPECT_FALSE(Start());
  EXPECT_EQ(implementation_->GamePid(), 0);
}

TEST_F(GameProcessTest, MonitorThatIsNeverReadyFailsTheStartAndIsEnded) {
  // The test game never says it is ready.
  options_.monitor_program = ZEB_TEST_GAME_PATH;
  options_.monitor_ready_timeout = milliseconds(300);
  const zeb_test::RuntimeLogDelta log;
  EXPECT_FALSE(Start());
  EXPECT_EQ(log.Of("GameProcessMonitor start timeout"), 1u);
  const int monitor = implementation_->MonitorPid();
  ASSERT_GT(monitor, 0);
  EXPECT_TRUE(ProcessGone(monitor));
  EXPECT_EQ(implementation_->GamePid(), 0);
}

TEST_F(GameProcessTest, MonitorThatEndsBeforeReadyOrCannotStartFailsTheStart) {
  const zeb_test::RuntimeLogDelta log;
  for (const std::string& program : {std::string("/bin/true"), (root_.path() / "missing").string()}) {
    options_.monitor_program = program;
    EXPECT_FALSE(Start()) << program;
    EXPECT_EQ(implementation_->GamePid(), 0);
  }
  EXPECT_EQ(log.Of("GameProcessMonitor quit,stop start game!"), 1u);
  EXPECT_EQ(log.Of("[CFBCGameProxy::StartGameProcessMonitor] Start FBCMonitor failed.cmd:" +
                   (root_.path() / "missing").string() + ", error:2 (No such file or directory)"),
            1u);
}

// The shell is ended before the game starts when Game.xml asks for it; each
// way this can fail stops the start with the system's reason in its line.
TEST_F(GameProcessTest, ShellThatCannotBeEndedStopsTheStartWithTheReason) {
  launch_.kill_explorer = true;
  const fs::path table = root_.path() / "proc";
  const fs::path shell = table / "999999999";  // above any process id of the system
  fs::create_directories(shell);
  zeb_test::WriteFile((shell / "stat").string(), "999999999 (explorer.exe) S 1 1 1");
  zeb_test::WriteFile((shell / "cmdline").string(), std::string("explorer.exe\0", 13));
  fs::create_directories(root_.path() / "empty-proc");
  struct Case {
    fs::path proc_root;
    std::string line;
  } cases[] = {
      {root_.path() / "no-proc",
       "[CFBCGameProxy::KillExplorer] Cann't CreateSnapshort Error:2 (No such file or directory)"},
      {root_.path() / "empty-proc", "[CFBCGameProxy::KillExplorer] Cann't find any process Error:3 (No such process)"},
      {table, "[CFBCGameProxy::KillExplorer] Cann't kill Explorer.exe  Error:3 (No such process)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc_root);
    options_.proc_root = c.proc_root.string();
    const zeb_test::RuntimeLogDelta log;
    EXPECT_FALSE(Start());
    EXPECT_EQ(log.Of(c.line), 1u);
    EXPECT_EQ(implementation_->MonitorPid(), 0);
  }
}

TEST(GameProcessMonitor, WatchesTwoProcessesUntilBothHaveEnded) {
  zeb_test::TempFolder folder("zeb-monitor");
  std::vector<zp::ChildProcess> games;
  for (const std::string name : {"game_a", "Game_B"}) {
    fs::copy_file(ZEB_TEST_GAME_PATH, folder / name);
    zp::ChildSpawnRequest request;
    request.program = folder / name;
    request.arguments = {request.program};
    games.push_back(zp::ChildProcess::Spawn(request));
    ASSERT_TRUE(games.back().Valid());
  }
  zg::CGameProcessMonitorClient monitor;
  ASSERT_TRUE(monitor.CreateBlock());
  ASSERT_EQ(monitor.WriteList({"GAME_A", "game_b"}), zg::CGameProcessMonitorClient::ListWrite::kWritten);
  zg::GameLaunchRecord launch;
  ASSERT_EQ(monitor.Start(ZEB_GAME_PROCESS_MONITOR_PATH, launch, zeb_test::kPatience),
            zg::CGameProcessMonitorClient::StartResult::kReady);
  EXPECT_EQ(monitor.Start(ZEB_GAME_PROCESS_MONITOR_PATH, launch, zeb_test::kPatience),
            zg::CGameProcessMonitorClient::StartResult::kAlreadyRunning);
  auto event_within = [&](milliseconds limit) {
    if (!zp::WaitForReadable({monitor.LinkDescriptor()}, limit)) return zg::CGameProcessMonitorClient::Event::kNone;
    return monitor.ReadEvent();
  };
  games[0].RequestEnd();
  ASSERT_TRUE(games[0].WaitExit(zeb_test::kPatience));
  EXPECT_EQ(event_within(milliseconds(500)), zg::CGameProcessMonitorClient::Event::kNone);
  EXPECT_FALSE(monitor.Ended());
  games[1].RequestEnd();
  EXPECT_EQ(event_within(zeb_test::kPatience), zg::CGameProcessMonitorClient::Event::kGamesExited);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return monitor.Ended(); }));
}

// A watched game's end is told at its exit, not at the next scan of /proc:
// with a scan period of ten minutes the report still comes.
TEST(GameProcessMonitor, TellsAWatchedGamesEndWithoutWaitingForTheNextScan) {
  zeb_test::TempFolder folder("zeb-monitor-exit");
  // A name of this process's own: the monitor watches by name.
  const std::string name = "exit_game_" + std::to_string(::getpid());
  fs::copy_file(ZEB_TEST_GAME_PATH, folder / name);
  zp::ChildSpawnRequest request;
  request.program = folder / name;
  request.arguments = {request.program};
  zp::ChildProcess game = zp::ChildProcess::Spawn(request);
  ASSERT_TRUE(game.Valid());
  const fs::path wrapper = folder / "slow_scan_monitor";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec '" << ZEB_GAME_PROCESS_MONITOR_PATH << "' \"$@\" --poll-ms=600000\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  zg::CGameProcessMonitorClient monitor;
  ASSERT_TRUE(monitor.CreateBlock());
  ASSERT_EQ(monitor.WriteList({name}), zg::CGameProcessMonitorClient::ListWrite::kWritten);
  ASSERT_EQ(monitor.Start(wrapper.string(), zg::GameLaunchRecord{}, seconds(10)),
            zg::CGameProcessMonitorClient::StartResult::kReady);
  // The game is ended once the monitor's first scan has found it and follows it.
  const fs::path descriptors = "/proc/" + std::to_string(monitor.Pid()) + "/fd";
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(descriptors, error)) {
      if (fs::read_symlink(entry.path(), error).string() == "anon_inode:[pidfd]") return true;
    }
    return false;
  }, seconds(10)));
  game.RequestEnd();
  ASSERT_TRUE(game.WaitExit(seconds(5)));
  ASSERT_TRUE(zp::WaitForReadable({monitor.LinkDescriptor()}, seconds(20)));
  EXPECT_EQ(monitor.ReadEvent(), zg::CGameProcessMonitorClient::Event::kGamesExited);
}

// Without a display the screen is the synthetic desktop and the windows are
// the in-memory table: the window grabber built by the proxy captures the
// screen and the first picture sets the run state.
TEST_F(GameProcessTest, ScreenCaptureStartsTheWindowGrabberOverTheScreen) {
  const zeb_test::RuntimeLogDelta log;
  options_.window_capture.open_windows = [] { return std::make_unique<zp::WindowTable>(); };
  grab_mode_ = 2;
  zg::CGameXmlConfig::Instance().exe_args = "--run-ms=20000";
  ASSERT_TRUE(Start());
  EXPECT_EQ(log.Of("[CFBCGameProxy::StartGame] ############# WGC Desktop Grab"), 1u);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return implementation_->MediaStatus().GetRunState() == 1; }));
  EXPECT_EQ(implementation_->MediaStatus().GetGrabMode(), zg::IFBCGlobalStatus::kGrabWindowsCaptureDesktop);
}

// The test game's real window on a private X server, with the proxy in
// window-capture mode: the window is found by the game's process (through
// _NET_WM_PID, or through the server's record of its client), made
// frameless or raised to the origin, resized as the player asks, and
// followed when the game replaces it. The grabber only records.
struct XWindowCase {
  const char* name;
  const char* game_options;
  bool names_its_process;
};

class GameWindowUnderXvfb : public GameProcessTest, public ::testing::WithParamInterface<XWindowCase> {};

TEST_P(GameWindowUnderXvfb, IsFoundAndTracked) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer xvfb;
  const std::string display = xvfb.Start();
  ASSERT_FALSE(display.empty());
  std::unique_ptr<zp::X11WindowSystem> x = zp::X11WindowSystem::Open(display);
  ASSERT_TRUE(x);
  if (!GetParam().names_its_process && !x->KnowsClientProcesses()) GTEST_SKIP() << "no X-Resource extension";
  auto script = std::make_shared<gameproxy_test::GrabberScript>();
  options_.window_capture.make_grabber = gameproxy_test::RecordingWindowGrabber::Factory(script);
  options_.window_capture.open_windows = [display] { return zp::X11WindowSystem::Open(display); };
  grab_mode_ = 3;
  zg::CGameXmlConfig::Instance().exe_args = "--run-ms=20000 --display=" + display +
                                            " --x=60 --y=40 --width=400 --height=300 " + GetParam().game_options;
  ASSERT_TRUE(Start());
  ASSERT_TRUE(script->journal.WaitFor("Start"));
  const int pid = implementation_->GamePid();
  const std::optional<zp::WindowId> first = x->FindProcessWindow(pid);
  ASSERT_TRUE(first);
  EXPECT_EQ(script->journal.Count("SetCaptureItem " + std::to_string(*first)), 1);
  EXPECT_EQ(x->Placement(*first), (zp::WindowPlacement{0, 0, 400, 300}));
  EXPECT_EQ(x->HasFrame(*first), false);

  NUX::PROTOCOLS::GameResolution resolution;
  resolution.set_render_width(800);
  resolution.set_render_height(600);
  facade_->AdjustResolution(resolution);
  EXPECT_EQ(x->Placement(*first), (zp::WindowPlacement{0, 0, 800, 600}));

  ASSERT_EQ(kill(pid, SIGUSR1), 0);  // the game replaces its window
  std::optional<zp::WindowId> second;
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    second = x->FindProcessWindow(pid);
    return second && *second != *first;
  }));
  EXPECT_TRUE(script->journal.WaitFor("SetCaptureItem " + std::to_string(*second)));
  EXPECT_GE(script->journal.Count("SetCaptureItem 0"), 1);
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    return x->Placement(*second) == zp::WindowPlacement{0, 0, 400, 300} && x->HasFrame(*second) == false;
  }));
  EXPECT_EQ(script->journal.Count("Start"), 1);
  // The X server goes last: the game and the tracking first.
  TearDown();
  x.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GameWindowUnderXvfb,
    ::testing::Values(XWindowCase{"FramedFoundThroughItsClient", "--captioned", false},
                      XWindowCase{"OffOriginFoundThroughNetWmPid", "--net-wm-pid", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The launch size changes the display only when it differs from the
// screen's (1920 x 1080 here), and only then is the host's size saved: a
// quit puts a changed size back and sets no mode otherwise.
TEST_F(GameProcessTest, TheLaunchSizeChangesTheDisplayOnlyWhenItDiffersFromTheScreen) {
  unsetenv("DISPLAY");  // the screen's size is the injection's default
  grab_mode_ = 5;  // no capture
  zg::CGameXmlConfig::Instance().exe_args = "--run-ms=20000";
  const struct {
    std::uint32_t width;
    std::uint32_t height;
    int changes_at_start;
    int changes_at_quit;
  } cases[] = {{1920, 1080, 0, 0}, {1280, 720, 1, 1}, {0, 720, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::unique_ptr<zp::DisplayTable> table = zp::DisplayTable::WithDefaultDevice();
    zp::DisplayTable& modes = *table;
    zg::CDisplayResolutionManager display(std::move(table));
    options_.display = &display;
    launch_.display_width = c.width;
    launch_.display_height = c.height;
    ASSERT_TRUE(Start());
    EXPECT_EQ(modes.ChangeCount(), c.changes_at_start);
    EXPECT_EQ(display.HasSavedResolutions(), c.changes_at_start > 0);
    facade_->RestoreResolution();
    EXPECT_EQ(modes.ChangeCount(), c.changes_at_start + c.changes_at_quit);
    EXPECT_EQ(modes.CurrentSize("display0"), (zp::DisplaySize{1920, 1080}));
    zp::KillProcessById(implementation_->GamePid());
    facade_.reset();
    implementation_.reset();
  }
}

// Grab mode 3 with a player asking for more than the screen: the window
// tracking keeps the display enlarged on each pass while the game runs; at
// the quit it stops before the host's size is put back, so the restore is
// the display's last change.
TEST_F(GameProcessTest, AfterAQuitTheDisplaysLastChangeIsTheRestore) {
  unsetenv("DISPLAY");
  auto table = std::make_unique<zp::DisplayTable>();
  zp::DisplayTable& modes = *table;
  zp::DisplayDevice device;
  device.name = "display0";
  device.description = "NVIDIA Test Adapter";
  device.state_flags = zp::kDisplayAttachedToDesktop | zp::kDisplayPrimary;
  modes.AddDevice(device, {{1920, 1080}, {3840, 2160}}, zp::DisplaySize{1920, 1080});
  zg::CDisplayResolutionManager display(std::move(table));
  options_.display = &display;
  options_.window_capture.display = &display;
  auto owned_windows = std::make_unique<zp::WindowTable>(zp::DisplaySize{1920, 1080});
  zp::WindowTable& windows = *owned_windows;
  options_.window_capture.open_windows = [&owned_windows] {
    return std::unique_ptr<zp::WindowSystem>(std::move(owned_windows));
  };
  auto script = std::make_shared<gameproxy_test::GrabberScript>();
  script->grabbed_width = 640;
  script->grabbed_height = 480;
  options_.window_capture.make_grabber = gameproxy_test::RecordingWindowGrabber::Factory(script);
  options_.window_capture.find_pace = milliseconds(2);
  options_.window_capture.track_pace = milliseconds(2);
  grab_mode_ = 3;
  zg::CGameXmlConfig::Instance().exe_args = "--run-ms=20000";
  ASSERT_TRUE(Start());
  windows.OpenWindow(implementation_->GamePid(), {0, 0, 640, 480}, false);
  ASSERT_TRUE(script->journal.WaitFor("Start"));
  NUX::PROTOCOLS::GameResolution resolution;
  resolution.set_render_width(2560);
  resolution.set_render_height(1440);
  facade_->AdjustResolution(resolution);
  EXPECT_EQ(modes.CurrentSize("display0"), (zp::DisplaySize{3840, 2160}));
  ASSERT_TRUE(script->journal.WaitFor("Restart", script->journal.Count("Restart") + 5));

  // The quit's order: the restore, then the game's end.
  facade_->RestoreResolution();
  const int changes = modes.ChangeCount();
  facade_->QuitGame();
  std::this_thread::sleep_for(milliseconds(200));  // a hundred passes of the tracking's pace
  EXPECT_EQ(modes.ChangeCount(), changes);
  EXPECT_EQ(modes.CurrentSize("display0"), (zp::DisplaySize{1920, 1080}));
}

// Desktop capture through the proxy: the grabber's pictures set the run
// state, a channel order is answered through entry 1 and makes an encoder,
// its frames reach entry 8 as messages, an IDR request reaches the encoder,
// and the grabber's statistics reach entry 3.
TEST_F(GameProcessTest, DesktopCaptureIsWiredToTheCallbackTable) {
  zp::SyntheticDesktop::Settings desktop;
  desktop.width = 160;
  desktop.height = 90;
  desktop.present_rate = 30;
  const std::shared_ptr<zp::SyntheticDesktop> screen = zp::SyntheticDesktop::Create(desktop);
  options_.desktop_grab.open_duplication = [screen] { return screen->Duplicate(); };
  options_.desktop_grab.capture_thread_nice.reset();
  options_.desktop_grab.report_interval = milliseconds(50);
  fbc_test::RecordingEncoderFactory encoders;
  options_.encoder_factory = [&encoders] { return encoders.Make(); };
  std::mutex lock;
  std::vector<NUX::PROTOCOLS::SetVideoStreamChannel_R> replies;
  std::vector<NUX::PROTOCOLS::EncodedVideoStream> frames;
  std::vector<NUX::PROTOCOLS::RenderStatus> renders;
  callbacks_.set_video_stream_channel_r = [&](NUX::PROTOCOLS::SetVideoStreamChannel_R& r) {
    std::lock_guard<std::mutex> guard(lock);
    replies.push_back(r);
  };
  callbacks_.encoded_video = [&](NUX::PROTOCOLS::EncodedVideoStream& f) {
    std::lock_guard<std::mutex> guard(lock);
    frames.push_back(f);
  };
  callbacks_.render_status = [&](NUX::PROTOCOLS::RenderStatus& r) {
    std::lock_guard<std::mutex> guard(lock);
    renders.push_back(r);
  };
  const auto count = [&](const auto& list) {
    std::lock_guard<std::mutex> guard(lock);
    return list.size();
  };
  zg::CGameXmlConfig::Instance().exe_args = "--run-ms=20000";
  ASSERT_TRUE(Start());
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return implementation_->MediaStatus().GetRunState() == 1; }));
  EXPECT_EQ(implementation_->MediaStatus().GetFrameRate(), 60);
  EXPECT_EQ(implementation_->MediaStatus().GetGrabMode(), zg::IFBCGlobalStatus::kGrabDesktopDuplication);

  NUX::PROTOCOLS::SetVideoStreamChannel order;
  order.set_stream_idx(1);
  NUX::PROTOCOLS::MediaSettings& settings = *order.mutable_v_stream_cfg();
  settings.set_video_fps(30);
  settings.set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
  settings.set_bitrate_ctl(NUX::PROTOCOLS::VBR);
  settings.set_enc_preset(NUX::PROTOCOLS::ENC_PRESET_FAST);
  settings.set_image_width(160);
  settings.set_image_height(90);
  facade_->SetVideoStreamChannel(order, 0);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return count(replies) == 1 && encoders.journal.Count("[1] EncodeStart 1") == 1; }));
  EXPECT_EQ(replies[0].return_code(), NUX::PROTOCOLS::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  EXPECT_EQ(replies[0].enc_format(), 1);
  EXPECT_EQ(encoders.journal.Count("[1] Init 1 grab 0 160x90"), 1);
  EXPECT_TRUE(encoders.journal.WaitFor("[1] NeedRebuild 160x90"));

  encoders.Last()->Emit("key frame bytes", zg::kFrameTypeKey);
  ASSERT_EQ(count(frames), 1u);  // on the encoder's thread, before Emit returns
  EXPECT_EQ(frames[0].stream_index(), 1u);
  EXPECT_TRUE(frames[0].is_key_frame());
  EXPECT_EQ(frames[0].frame_data(), "key frame bytes");

  NUX::PROTOCOLS::GenIFrame idr;
  facade_->GenIFrame(idr);  // no stream index: nothing
  idr.set_stream_idx(1);
  facade_->GenIFrame(idr);
  EXPECT_EQ(encoders.journal.Count("[1] ForceIFrame"), 1);

  ASSERT_TRUE(zeb_test::WaitUntil([&] { return count(renders) >= 1; }));
  EXPECT_EQ(renders[0].render_width(), 160u);
  EXPECT_EQ(renders[0].render_height(), 90u);

  // A released facade stops the media objects before it goes.
  facade_.reset();
  EXPECT_EQ(encoders.released.load(), 1);
}

// The proxy in window-capture mode with the real window grabber: the game's
// window is captured, and after the game replaces it the tracking re-aims
// the grabber and the new window's pictures flow.
TEST_F(GameProcessTest, GameWindowIsCapturedAndFollowedWhenReplaced) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer xvfb;
  const std::string display = xvfb.Start("800x600x24");
  ASSERT_FALSE(display.empty());
  std::unique_ptr<zp::X11WindowSystem> x = zp::X11WindowSystem::Open(display);
  ASSERT_TRUE(x);
  std::atomic<zg::WindowsGraphicsCapture*> grabber{nullptr};
  options_.window_capture.open_windows = [display] { return zp::X11WindowSystem::Open(display); };
  options_.window_capture.make_grabber = [display, &grabber]() -> zg::IWindowCaptureGrabber* {
    zg::WindowsGraphicsCapture::Options options;
    options.open_window = [display](zp::WindowId w) { return zp::X11WindowDuplication::Open(display, w); };
    options.capture_thread_nice.reset();
    grabber = new zg::WindowsGraphicsCapture(options);
    return grabber;
  };
  grab_mode_ = 3;
  zg::CGameXmlConfig::Instance().exe_args =
      "--run-ms=20000 --net-wm-pid --draw-fps=30 --width=320 --height=240 --display=" + display;
  ASSERT_TRUE(Start());
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return implementation_->MediaStatus().GetRunState() == 1; }));
  EXPECT_EQ(grabber.load()->GetGrabSize().width, 320);
  const int pid = implementation_->GamePid();
  const std::optional<zp::WindowId> first = x->FindProcessWindow(pid);
  ASSERT_TRUE(first);

  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    const std::optional<zp::WindowId> now = x->FindProcessWindow(pid);
    return now && *now != *first;
  }));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return grabber.load()->Capturing(); }));
  const std::uint64_t after_replacement = grabber.load()->Delivered();
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return grabber.load()->Delivered() >= after_replacement + 3; }));
  EXPECT_TRUE(grabber.load()->Capturing());
  TearDown();
  x.reset();
}

TEST(GameArguments, SplitByOurRulesOnly) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> arguments;
  };
  const std::vector<Case> cases{
      {"", std::vector<std::string>{}},
      {"  a \t b  ", std::vector<std::string>{"a", "b"}},
      {"\"a b\" c", std::vector<std::string>{"a b", "c"}},
      {"x\"y z\"w", std::vector<std::string>{"xy zw"}},
      {"\\\"q\\\"", std::vector<std::string>{"\"q\""}},
      {"a\\b $PATH ~ `id` ;", std::vector<std::string>{"a\\b", "$PATH", "~", "`id`", ";"}},
      {"\"\"", std::vector<std::string>{""}},
      {"\"open", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(zg::SplitGameArguments(c.text), c.arguments) << c.text;
}

TEST(GameProcessList, LayoutAndBound) {
  std::vector<unsigned char> block(zg::kGameProcessListBytes, 0xEE);
  ASSERT_EQ(zg::WriteGameProcessListTo(block.data(), block.size(), {"a.exe", "bb.exe"}),
            zg::ProcessListWrite::kWritten);
  const std::vector<unsigned char> expected{2,   0,   0,   0,   0,   0,   0,   0,   'a', '.', 'e', 'x', 'e', 0,
                                            'b', 'b', '.', 'e', 'x', 'e', 0,   0xEE};
  EXPECT_EQ(std::vector<unsigned char>(block.begin(), block.begin() + 22), expected);
  EXPECT_EQ(zg::ReadGameProcessList(block.data(), block.size()), (std::vector<std::string>{"a.exe", "bb.exe"}));
  // 8 + 1016 bytes fits exactly; one more byte is refused and writes nothing.
  const std::vector<std::string> fits{std::string(1015, 'n')};
  EXPECT_EQ(zg::WriteGameProcessListTo(block.data(), block.size(), fits), zg::ProcessListWrite::kWritten);
  std::vector<unsigned char> before = block;
  EXPECT_EQ(zg::WriteGameProcessListTo(block.data(), block.size(), {std::string(1016, 'n')}),
            zg::ProcessListWrite::kTooLong);
  EXPECT_EQ(block, before);
}

}  // namespace
