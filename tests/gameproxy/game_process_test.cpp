// The game started, watched and ended through the frame-buffer-capture proxy
// with real processes: the test game and the game process monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
#include "platform/media/synthetic_desktop.h"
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
    zg::GameProxyCallbacks callbacks = callbacks_;
    callbacks.game_state_event = [this](Q9::PROTOCOLS::Event_ZEB2IDX& report) {
      std::lock_guard<std::mutex> guard(lock_);
      reports_.push_back(report);
    };
    return facade_->Initialize(cfg, callbacks, zg::kCaptureModeFrameBuffer);
  }

  bool Start() { return Initialize() && facade_->StartGame(launch_.game_xml_path, 0, "", launch_, true, false); }

  std::vector<Q9::PROTOCOLS::Event_ZEB2IDX> Reports() {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }

  bool WaitForReport() {
    return zeb_test::WaitUntil([this] { return !Reports().empty(); }, seconds(10));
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
  zg::GameProxyCallbacks callbacks_;  // the entries a test fills
};

TEST_F(GameProcessTest, ArgumentsWithQuotesAndBlanksArriveUnchanged) {
  const std::string record = (root_.path() / "args.txt").string();
  zg::CGameXmlConfig::Instance().exe_args =
      "--record=" + record + " \"two  words\" say\\\"hi\\\" 'single' \"\" --run-ms=20000";
  launch_.extra_args = "player \"quoted\"  $HOME *.txt";
  ASSERT_TRUE(Start());
  EXPECT_TRUE(started_);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return fs::exists(record); }, seconds(10)));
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
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return ProcessGone(implementation_->MonitorPid()); }, seconds(5)));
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
                      ExitCase{"AbortIsACrash", 134, "--signal=6", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GameProcessTest, StopGameEndsTheMonitorWithoutAReport) {
  zg::CGameXmlConfig::Instance().exe_args = "--run-ms=20000";
  ASSERT_TRUE(Start());
  const int monitor = implementation_->MonitorPid();
  ASSERT_GT(monitor, 0);
  // The exit watch makes its stop descriptor as it starts.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return implementation_->TerminateGameProcess(); }, seconds(5)));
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
  for (const std::string& program : {std::string("/bin/true"), (root_.path() / "missing").string()}) {
    options_.monitor_program = program;
    EXPECT_FALSE(Start()) << program;
    EXPECT_EQ(implementation_->GamePid(), 0);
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
  ASSERT_EQ(monitor.Start(ZEB_GAME_PROCESS_MONITOR_PATH, launch, seconds(10)),
            zg::CGameProcessMonitorClient::StartResult::kReady);
  EXPECT_EQ(monitor.Start(ZEB_GAME_PROCESS_MONITOR_PATH, launch, seconds(10)),
            zg::CGameProcessMonitorClient::StartResult::kAlreadyRunning);
  auto event_within = [&](milliseconds limit) {
    if (!zp::WaitForReadable({monitor.LinkDescriptor()}, limit)) return zg::CGameProcessMonitorClient::Event::kNone;
    return monitor.ReadEvent();
  };
  games[0].RequestEnd();
  ASSERT_TRUE(games[0].WaitExit(seconds(5)));
  EXPECT_EQ(event_within(milliseconds(500)), zg::CGameProcessMonitorClient::Event::kNone);
  EXPECT_FALSE(monitor.Ended());
  games[1].RequestEnd();
  EXPECT_EQ(event_within(seconds(10)), zg::CGameProcessMonitorClient::Event::kGamesExited);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return monitor.Ended(); }, seconds(5)));
}

// Without a display the screen is the synthetic desktop: the window grabber
// built by the proxy captures it and the first picture sets the run state.
TEST_F(GameProcessTest, ScreenCaptureStartsTheWindowGrabberOverTheScreen) {
  const zeb_test::RuntimeLogDelta log;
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
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return implementation_->MediaStatus().GetRunState() == 1; }, seconds(10)));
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
