// The agent side of the executable's browser test: the real agent executable
// on a private Xvfb server, started with the WebRTC engine, against the
// indexer stand-in. The stand-in sends the start order; the agent runs its
// configured python3 script, starts the test game (drawing numbered colour
// bars) through its game start manager and process monitor, captures the
// desktop and encodes with x264 through the encoder runtime beside it, and
// answers with a play token. Talks JSON lines: writes {"event":"ready",...}
// with the websocket's port and the token, waits for "quit" on standard
// input, sends the stop order, then writes {"event":"done",...} with the
// agent's exit and, on request, the tail of its runtime log.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/process_snapshot.h"
#include "tests/integration/agent_fixture.h"
#include "tests/net/websocket_test_client.h"
#include "zeb_indexer.pb.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"
#include "tests/rtc_browser/driver_pipes.h"

namespace {

using namespace e2e_test;
namespace fs = std::filesystem;
namespace q9 = Q9::PROTOCOLS;

constexpr std::int64_t kSid = 4242;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 60;

rtc_browser_test::DriverPipes driver_pipes;

void Emit(const nlohmann::json& line) { driver_pipes.Emit(line); }

constexpr char kScript[] = "import sys\nsys.stdin.read()\n";

q9::StartAppStream StartOrder(int ws_port) {
  q9::StartAppStream order;
  order.set_sid(kSid);
  order.mutable_start_app_spec()->set_app_id(812);
  order.mutable_start_app_spec()->set_install_dir("demo");
  auto* spec = order.add_encode_spec();
  spec->set_enc_format(q9::StreamEncFormat(1));  // H.264
  spec->set_reso_width_default(kWidth);
  spec->set_reso_height_default(kHeight);
  spec->set_reso_bitrate_default(6000);
  spec->set_reso_bitrate_max(9000);
  spec->set_reso_fps_default(kFps);
  order.mutable_rtc_spec()->set_signal_ws_port(ws_port);
  // Loopback candidates only.
  order.mutable_rtc_spec()->set_rtc_config("Zeb-IceLocalAddresses/127.0.0.1/");
  return order;
}

// Game 812 ("demo") under the sandbox's game root, the script, and the
// engine, monitor and encoder runtime beside the agent.
void PrepareGame(AgentAgainstPeers& peers, const std::string& display) {
  const fs::path games = peers.sandbox.folder() / "games";
  const fs::path scripts = peers.sandbox.folder() / "scripts";
  const fs::path game = games / "812-demo";
  fs::create_directories(game);
  fs::create_directories(scripts);
  const fs::path bin = peers.sandbox.Executable().parent_path();
  for (const char* companion : {ZEB_RTC_WEBRTC_PATH, ZEB_GAME_PROCESS_MONITOR_PATH, ZEB_ENCODER_RUNTIME_PATH}) {
    fs::copy_file(companion, bin / fs::path(companion).filename());
  }
  fs::copy_file(ZEB_TEST_GAME_PATH, game / "testgame");
  // The game ends by itself in any case, so a failed run leaves none behind.
  const std::string args = "--run-ms=60000 --display=" + display + " --draw-fps=" + std::to_string(kFps) +
                           " --width=" + std::to_string(kWidth) + " --height=" + std::to_string(kHeight);
  zeb_test::WriteFile(game / "Game.xml", R"(<set><local><exe_name value=")" + (game / "testgame").string() +
                                             R"(" exit_code="0"/><exe_args value=")" + args + R"("/></local>)"
                                             R"(<extra_node><kill_proc_list><proc name="testgame"/></kill_proc_list>)"
                                             R"(</extra_node></set>)");
  zeb_test::WriteFile(scripts / "zeb_script.py", kScript);
  std::string option = zeb_test::ReadFile(peers.sandbox.OptionFile());
  option = zeb_test::ReplaceOnce(option, R"(<games_root path="/opt/zephorama/games"/>)",
                                 R"(<games_root path=")" + games.string() + R"("/>)");
  option = zeb_test::ReplaceOnce(option, R"(<python_script_path value="/opt/zephorama/scripts/"/>)",
                                 R"(<python_script_path value=")" + scripts.string() + R"(/"/>)");
  option = zeb_test::ReplaceOnce(option, R"(<python_script file="gs_script.py"/>)",
                                 R"(<python_script file="zeb_script.py"/>)");
  peers.sandbox.WriteOption(option);
}

// The agent leaves its game running when it ends (the game's fate is its
// monitor's business); the harness ends the one it had started.
void EndGame(const AgentAgainstPeers& peers) {
  const fs::path program = peers.sandbox.folder() / "games" / "812-demo" / "testgame";
  for (const auto& entry : Zephorama::platform::SnapshotProcesses()) {
    if (entry.name != "testgame" || entry.Ended()) continue;
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(entry.pid) + "/exe", error);
    if (!error && exe == program) ::kill(entry.pid, SIGTERM);
  }
}

std::string Tail(const std::string& text, std::size_t size) {
  return text.substr(text.size() > size ? text.size() - size : 0);
}

int Run(FILE* commands) {
  zeb_test::XvfbServer xvfb;
  const std::string display = xvfb.Start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  if (display.empty()) {
    Emit({{"event", "error"}, {"text", "Xvfb did not start"}});
    return 1;
  }
  const std::uint16_t ws_port = zeb_test::FreeLoopbackPort();
  q9::StopAppStream stop;
  stop.set_msg("session over");
  stop.set_quit_reason(q9::CLIENT_TRIGGERED);
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, StartOrder(ws_port))};
  script.send_on_signal = {Framed(2, 0, 1, stop)};
  AgentAgainstPeers peers(script);
  PrepareGame(peers, display);
  peers.agent = std::make_unique<zeb_test::AgentProcess>(
      peers.sandbox, zeb_test::IdleArgs(peers.sandbox, kContainerId),
      zeb_test::Env{{"ZEB_RTC_ENGINE", "webrtc"}, {"DISPLAY", display}});

  q9::StartAppStream_R reply;
  // Within the driver's wait for "ready", so that an error still reaches it.
  if (zeb_test::WaitUntil([&] { return peers.CountFrames({3, 0, 0}) >= 1; }, std::chrono::seconds(12))) {
    for (const std::string& frame : peers.indexer.Frames()) {
      if (Ids(frame) == std::make_tuple(3, 0, 0)) reply.ParseFromString(frame.substr(14));
    }
  }
  if (reply.error_code() != 0 || reply.play_token().empty()) {
    Emit({{"event", "error"},
          {"text", "no play token: " + std::to_string(reply.error_code()) + " " + reply.err_msg()},
          {"log_tail", Tail(peers.sandbox.RuntimeLog(), 6000)}});
    EndGame(peers);
    return 1;
  }
  Emit({{"event", "ready"}, {"port", ws_port}, {"token", reply.play_token()}, {"sid", kSid}, {"display", display}});

  char line[4096];
  bool want_log = false;
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    const nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_object() && command.value("cmd", "") == "quit") {
      want_log = command.value("log", false);
      break;
    }
  }
  peers.indexer.Signal();
  // Bounded below the driver's wait; an agent still running then is killed
  // with the process object.
  const zeb_test::ExitStatus status = peers.agent->WaitExit(std::chrono::seconds(6));
  EndGame(peers);
  nlohmann::json done = {{"event", "done"}, {"exited", status.ended && status.exited}, {"code", status.code}};
  if (want_log) done["log_tail"] = Tail(peers.sandbox.RuntimeLog(), 20000);
  Emit(done);
  return 0;
}

}  // namespace

int main() {
  FILE* commands = driver_pipes.Take();
  if (commands == nullptr) return 2;
  return Run(commands);
}
