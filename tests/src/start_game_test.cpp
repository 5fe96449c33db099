// The start-game procedure against recording fakes, a real python3 stub as
// the configured script and real files in a temporary system root: the
// arguments handed to the game start manager, each failure code, the
// indexer's Game.xml, the folder-name checks and the protected-file check.
#include <gtest/gtest.h>

#include "ClientBusinessHandler/RtcEngineVersion.h"
#include "GameProxy/CGameXmlConfig.h"
#include "common/BaseLog.h"
#include "common/LogManager.h"
#include "common/DebugInfoSettings.h"
#include "support/runtime_log_capture.h"
#include "tests/src/game_start_fixture.h"

namespace {

using namespace core_test;

TEST_F(GameStartTest, StartsTheOrdersGameAndHandsItsRecordToTheManager) {
  zg::GSInitParam param = Param();
  param.video.grab_mode = 3;  // the game window
  param.video.resource_mode = 1;
  Init(param);
  const fs::path folder = MakeGame(5, "demo");
  nux::GSMStartGame order = Order();
  order.mutable_game_config()->set_window_mode(nux::GameConfig::Resize);
  order.mutable_game_config()->set_image_width(1600);
  order.mutable_game_config()->set_image_height(900);
  order.mutable_game_config()->set_graphics_quality("high");
  order.mutable_game_config()->set_start_app_param("-fast");
  order.mutable_game_resolution()->set_render_width(1280);
  order.mutable_game_resolution()->set_render_height(720);
  fakes_.start->capture_mode = 3;
  zg::SetRtcEngineVersion("rtc-under-test 2.1");
  std::int32_t code = -1;
  std::int32_t detail = -1;
  ASSERT_TRUE(server_->HandleStartGame(order, &code, &detail));
  // The engine's version is in both logs' context (RTCVER of the records).
  for (const auto& log : {zg::LogManager::instance().GetRuntimeLog(), zg::LogManager::instance().GetBigDataLog()}) {
    ASSERT_TRUE(log);
    EXPECT_EQ(log->GetContext().rtcver, "rtc-under-test 2.1");
  }
  EXPECT_EQ(code, -1);  // untouched on success
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateGameStarted);

  ASSERT_TRUE(fakes_.start->last_start);
  const auto& call = *fakes_.start->last_start;
  EXPECT_EQ(call.pass_through, "");
  EXPECT_EQ(call.process_notice_cfg, "");
  EXPECT_EQ(call.host, static_cast<zg::IGameProxyHost*>(fakes_.io.get()));
  EXPECT_EQ(call.container_id, 17);
  EXPECT_EQ(call.start_cid, 77);
  EXPECT_EQ(call.grab_mode, 3);
  EXPECT_EQ(call.sync_mode, 1);
  EXPECT_FALSE(call.multi_encoder);
  EXPECT_TRUE(call.client_cursor);
  EXPECT_EQ(call.launch_width, 1600u);
  EXPECT_EQ(call.launch_height, 900u);
  const zg::GameStartInfo& info = call.info;
  EXPECT_EQ(info.game_id, 5);
  EXPECT_EQ(info.game_key, "5-demo");
  EXPECT_EQ(info.game_pkg_path, games_.string() + "/5-demo");
  EXPECT_EQ(info.game_xml_path, (folder / "Game.xml").string());
  EXPECT_EQ(info.render_width, 1280);
  EXPECT_EQ(info.render_height, 720);
  EXPECT_TRUE(info.window_resize);
  EXPECT_EQ(info.start_app_param, "-fast");
  EXPECT_EQ(info.gamepad_count, 2);
  EXPECT_EQ(info.capture_mode, 3);
  EXPECT_EQ(info.archive_down_url, "https://cdn.example/x");

  // The running game's record, Game.xml and the rest of the start.
  EXPECT_EQ(server_->GetGameStartInfo().game_key, "5-demo");
  EXPECT_EQ(server_->GetCaptureMode(), 3);
  EXPECT_EQ(server_->GetStartCid(), 77);
  EXPECT_EQ(server_->GetGameStartTime(),
            std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count());
  EXPECT_EQ(zg::CGameXmlConfig::Instance().exe_name, "demo.exe");
  EXPECT_EQ(zg::CGameXmlConfig::Instance().kill_proc_list, (std::vector<std::string>{"helper.exe"}));
  EXPECT_TRUE(fakes_.io->initialized);
  EXPECT_EQ(fakes_.io->audio_device.audio_device_name, server_->GetAudioDeviceName());
  EXPECT_EQ(fakes_.io->audio_device.wait_video_timeout, 4000u);

  // The environment script ran once with the start's values.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  const nlohmann::json& env = calls[0];
  EXPECT_EQ(env["module"], "env");
  EXPECT_EQ(env["do"], "init");
  EXPECT_EQ(env["zeb_id"], "17");
  EXPECT_EQ(env["game_path"], games_.string() + "/5-demo");
  EXPECT_EQ(env["game_sub_dir"], "5-demo");
  EXPECT_EQ(env["game_xml_path"], (folder / "Game.xml").string());
  EXPECT_EQ(env["use_local_game_disk"], "false");
  EXPECT_EQ(env["game_render_width"], "1280");
  EXPECT_EQ(env["input_device"], "1");
  EXPECT_EQ(env["lang"], "en");
  EXPECT_EQ(env["game_cfg_md5"], "cfgmd5");
  EXPECT_EQ(env["graphic_level"], "high");
  EXPECT_EQ(env["timezone"], "UTC+8");
  EXPECT_EQ(env["oss_cdn_url"], "https://cdn.example/x");
}

// A fixed window ignores the requested render size; no game_config means a
// 0 x 0 launch size.
TEST_F(GameStartTest, FixedWindowAndMissingGameConfigGiveZeroSizes) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  Init();
  MakeGame(5, "demo");
  nux::GSMStartGame order = Order();
  order.mutable_game_resolution()->set_render_width(1280);
  order.mutable_game_resolution()->set_render_height(720);
  ASSERT_TRUE(server_->StartGameWithRequest(order, nullptr, nullptr));
  const auto& call = *fakes_.start->last_start;
  EXPECT_EQ(call.info.render_width, 0);
  EXPECT_FALSE(call.info.window_resize);
  EXPECT_EQ(call.launch_width, 0u);
  EXPECT_EQ(own_lines_.Of("startGameReq do not have game config"), 1u);
  EXPECT_EQ(own_lines_.Of("[GameServer::StartGame] Unsupport change windows"), 1u);
}

// One failing condition per result code; a failure before the manager
// leaves the server without a game and without the order's cid.
struct FailureCase {
  const char* name;
  std::int32_t code;
  std::int32_t detail;
};

class StartFailure : public GameStartTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailure, ReportsItsCodeAndDetail) {
  const FailureCase& test = GetParam();
  Init();
  const std::string name = test.name;
  nux::GSMStartGame order = Order();
  if (name != "GameXmlMissing") MakeGame(5, "demo", name == "GameXmlUnreadable" ? "<set><local>" : kMinimalGameXml);
  if (name == "EnvScriptFailed") Answer("init", "7");
  if (name == "EnvScriptCrashed") Answer("init", "1");
  if (name == "ArchiveRestoreFailed") {
    AddArchive(order);
    Answer("download", "3005");
  }
  if (name == "IndexerGameXmlNotWritten") {
    order.set_config_file(kMinimalGameXml);
    fs::create_directories(games_ / "Game.xml" / "occupied");  // a folder where the file goes
  }
  if (name == "ManagerFailed") fakes_.start->start_result = false;
  if (name == "AlreadyStarted") {
    ASSERT_TRUE(server_->StartGameWithRequest(Order(), nullptr, nullptr));
  }

  std::int32_t code = 0;
  std::int32_t detail = 0;
  EXPECT_FALSE(server_->StartGameWithRequest(order, &code, &detail));
  EXPECT_EQ(code, test.code);
  EXPECT_EQ(detail, test.detail);
  if (name == "AlreadyStarted") return;
  EXPECT_EQ(server_->GetGameStartInfo().game_id, -1);
  EXPECT_EQ(server_->GetGameStartTime(), 0);
  // Only the manager's failure still keeps the order's cid.
  EXPECT_EQ(server_->GetStartCid(), name == "ManagerFailed" ? 77 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StartFailure,
    ::testing::Values(FailureCase{"GameXmlUnreadable", 66, 0}, FailureCase{"AlreadyStarted", 72, 0},
                      FailureCase{"ArchiveRestoreFailed", 73, 35}, FailureCase{"EnvScriptFailed", 74, 7},
                      FailureCase{"EnvScriptCrashed", 74, -4000}, FailureCase{"ManagerFailed", 76, 0},
                      FailureCase{"IndexerGameXmlNotWritten", 78, 0}, FailureCase{"GameXmlMissing", 79, 0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The game plays into the render endpoint whose sound the players hear: in
// capture mode 3 the default one, whose name replaces the cable's; in the VM
// mode the cable line found at initialisation. Without a sound server or a
// default endpoint the start goes on without sound, with a warning that
// names what it could not get ("Failed to create MMDeviceEnumerator.",
// "Unable to retrieve device.").
struct AudioCase {
  const char* name;
  bool in_vm;
  bool sound_server;
  zg::RenderEndpointLookup::Result default_render;
  std::string device_name;  // afterwards
  std::string sink;         // the game's PULSE_SINK; empty: none
  const char* line;
};

void PrintTo(const AudioCase& c, std::ostream* out) { *out << c.name; }

class GameAudioRoute : public GameStartTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(GameAudioRoute, TheGamePlaysWhereItsSoundIsRecorded) {
  const AudioCase& c = GetParam();
  fakes_.audio->sound_server = c.sound_server;
  fakes_.audio->default_render.result = c.default_render;
  zg::GSInitParam param = Param();
  param.is_in_vm = c.in_vm;
  zg::AudioPumpCfg capture;
  capture.type = 1;  // asks for the cable at initialisation
  param.audios[1] = capture;
  Init(param);
  MakeGame(5, "demo");
  ASSERT_TRUE(server_->HandleStartGame(Order(), nullptr, nullptr));
  ASSERT_TRUE(fakes_.start->last_start);
  EXPECT_EQ(fakes_.start->last_start->info.audio_sink, c.sink);
  EXPECT_EQ(server_->GetAudioDeviceName(), c.device_name);
  EXPECT_EQ(fakes_.io->audio_device.audio_device_name, c.device_name);
  EXPECT_EQ(own_lines_.Of(c.line), 1u) << c.line;
}

constexpr char kCable[] = "Line 1 (Virtual Audio Cable)";
using Lookup = zg::RenderEndpointLookup::Result;

INSTANTIATE_TEST_SUITE_P(
    Modes, GameAudioRoute,
    ::testing::Values(AudioCase{"DefaultEndpoint", false, true, Lookup::kFound, "Speakers", "speakers",
                                "audio device name:Speakers"},
                      AudioCase{"NoDefaultEndpoint", false, true, Lookup::kNotFound, kCable, "",
                                "[GameServer::StartGame] Unable to retrieve device."},
                      AudioCase{"NoSoundServer", false, false, Lookup::kNoSoundServer, "", "",
                                "[GameServer::StartGame] Failed to create MMDeviceEnumerator."},
                      AudioCase{"VirtualMachineCable", true, true, Lookup::kFound, kCable,
                                std::string("sink-of-") + kCable, "get audio device name:Line 1"}),
    [](const ::testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

// The folder name from the order is one plain step below the game root.
TEST_F(GameStartTest, GameDirThatLeavesTheGameRootIsRefusedBeforeAnyScript) {
  Init();
  MakeGame(5, "demo");
  zeb_test::WriteFile(root_.path() / "Game.xml", kMinimalGameXml);
  for (const std::string dir : {"../..", "..", "a/../../x", "/etc", "sub/dir", "a\\b"}) {
    std::int32_t code = 0;
    EXPECT_FALSE(server_->StartGameWithRequest(Order(5, dir), &code, nullptr)) << dir;
    EXPECT_EQ(code, 79) << dir;
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(fakes_.start->last_start);
}

TEST_F(GameStartTest, WithoutAGameRootNoGameStarts) {
  zg::GSInitParam param = Param();
  param.game_roots.clear();
  Init(param);
  std::int32_t code = 0;
  EXPECT_FALSE(server_->StartGameWithRequest(Order(), &code, nullptr));
  EXPECT_EQ(code, 79);
}

TEST_F(GameStartTest, IndexerGameXmlReplacesTheFileInTheGameRoot) {
  Init();
  zeb_test::WriteFile(games_ / "Game.xml", "old content");
  nux::GSMStartGame order = Order();
  const std::string xml =
      R"(<set><local><exe_name value="sent.exe"/></local><extra_node><kill_proc_list/></extra_node></set>)";
  order.set_config_file(xml);
  ASSERT_TRUE(server_->StartGameWithRequest(order, nullptr, nullptr));
  EXPECT_EQ(zeb_test::ReadFile(games_ / "Game.xml"), xml);
  EXPECT_EQ(fakes_.start->last_start->info.game_xml_path, games_.string() + "/Game.xml");
  EXPECT_EQ(zg::CGameXmlConfig::Instance().exe_name, "sent.exe");
}

TEST_F(GameStartTest, LocalGameConfigSwitchKeepsTheFileOnDisk) {
  zg::DebugInfoValues debug;
  debug.local_gameconfig = 1;
  zg::DebugInfoSettings::instance().Set(debug);
  Init();
  zeb_test::WriteFile(games_ / "Game.xml", kMinimalGameXml);
  nux::GSMStartGame order = Order();
  order.set_config_file("<set/>");
  EXPECT_TRUE(server_->StartGameWithRequest(order, nullptr, nullptr));
  EXPECT_EQ(zeb_test::ReadFile(games_ / "Game.xml"), kMinimalGameXml);
  zg::DebugInfoSettings::instance().Set(zg::DebugInfoValues());
}

// The start-up game has no order: every order field reads as absent.
TEST_F(GameStartTest, StartUpGameRunsTheSameStepsWithoutAnOrder) {
  zg::GSInitParam param = Param();
  param.start_mode = 2;
  param.inputdevice = 1;
  Init(param);
  MakeGame(8, "");
  zg::GameStartupParam startup;
  startup.game = 8;
  std::int32_t code = -1;
  ASSERT_TRUE(server_->Startup(&startup, &code));
  EXPECT_EQ(code, 0);
  const auto& info = fakes_.start->last_start->info;
  EXPECT_EQ(info.game_key, "8-");
  EXPECT_EQ(info.gamepad_count, 0);
  EXPECT_EQ(server_->GetStartCid(), 0);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0]["input_device"], "1");
  EXPECT_EQ(Calls()[0]["lang"], "");
}

}  // namespace
