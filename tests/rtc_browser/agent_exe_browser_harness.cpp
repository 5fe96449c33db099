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
//
// Options: --ice-address A (the one local address ICE gathers on; loopback
// by default), --engine PATH (another build of the WebRTC engine, to compare
// with), --rtc-config PAIRS (more "name/value/" pairs for the engine's RTC
// configuration), --noise-percent N (the game paints colour noise over that
// share of its width), --noise-later (the noise waits for the driver's
// command {"cmd":"noise"}, answered with {"event":"noise"} once the game
// paints it from its next frame on), --frame-times (the done event carries the game's
// drawing times, and the lines of the agent's logs on the stream's rate,
// key frames and connection come as "log" events while it runs),
// --game-size WxH and --game-fps N (the game's window in the top left corner
// and its drawing rate, 0 for a window never painted: the rest of the
// desktop shows the root window), --playout-delay off (the engine lets the
// browser choose its own playout delay), --display NAME (a running X server
// of 1280x720 instead of a private Xvfb, so that a benchmark runs another
// sender on the same one).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/agent_start_order.h"
#include "support/reserved_port.h"
#include "support/websocket_test_client.h"
#include "zeb_indexer.pb.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"
#include "tests/rtc_browser/driver_pipes.h"

namespace {

using namespace e2e_test;
namespace fs = std::filesystem;
namespace q9 = Q9::PROTOCOLS;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 60;

rtc_browser_test::DriverPipes driver_pipes;

void Emit(const nlohmann::json& line) { driver_pipes.Emit(line); }

constexpr char kScript[] = "import sys\nsys.stdin.read()\n";
// The order's rates: a link that carries the default gets it.
constexpr int kDefaultKbps = 6000;
constexpr int kMaxKbps = 9000;
constexpr int kMinKbps = 500;

struct Options {
  std::string ice_address = "127.0.0.1";
  std::string engine = ZEB_RTC_WEBRTC_PATH;
  std::string rtc_config;  // appended to the order's
  int noise_percent = 0;
  bool noise_later = false;
  bool frame_times = false;
  int game_width = kWidth;
  int game_height = kHeight;
  int game_fps = kFps;
  bool playout_delay = true;
  std::string display;  // empty: a private Xvfb
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--frame-times") {
      options.frame_times = true;
    } else if (name == "--noise-later") {
      options.noise_later = true;
    } else if (i + 1 < argc && name == "--ice-address") {
      options.ice_address = argv[++i];
    } else if (i + 1 < argc && name == "--engine") {
      options.engine = argv[++i];
    } else if (i + 1 < argc && name == "--rtc-config") {
      options.rtc_config = argv[++i];
    } else if (i + 1 < argc && name == "--noise-percent") {
      options.noise_percent = std::atoi(argv[++i]);
    } else if (i + 1 < argc && name == "--game-size") {
      const std::string size = argv[++i];
      options.game_width = std::atoi(size.c_str());
      const std::size_t x = size.find('x');
      if (x != std::string::npos) options.game_height = std::atoi(size.c_str() + x + 1);
    } else if (i + 1 < argc && name == "--game-fps") {
      options.game_fps = std::atoi(argv[++i]);
    } else if (i + 1 < argc && name == "--playout-delay") {
      options.playout_delay = std::string(argv[++i]) != "off";
    } else if (i + 1 < argc && name == "--display") {
      options.display = argv[++i];
    }
  }
  return options;
}

// The order's rates on the engine as well; candidates on the one address only.
StartOrderSpec OrderSpec(const Options& options) {
  StartOrderSpec spec;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.fps = kFps;
  spec.default_kbps = kDefaultKbps;
  spec.max_kbps = kMaxKbps;
  spec.min_kbps = kMinKbps;
  spec.rtc_rates = true;
  spec.rtc_config = "Zeb-IceLocalAddresses/" + options.ice_address + "/Zeb-SignalingLimitMs/60000/" +
                    (options.playout_delay ? "" : "Zeb-PlayoutDelay/off/") + options.rtc_config;
  return spec;
}

// The game writes down when it drew each frame number.
fs::path FrameTimesPath(const AgentAgainstPeers& peers) { return peers.sandbox.folder() / "frame_times.txt"; }
// The game paints its noise while this file exists.
fs::path NoiseSwitchPath(const AgentAgainstPeers& peers) { return peers.sandbox.folder() / "noise_on"; }

// Game 812 ("demo") under the sandbox's game root, the script, and the
// engine (the one asked for), monitor and encoder runtime beside the agent.
void PrepareGame(AgentAgainstPeers& peers, const std::string& display, const Options& options) {
  const fs::path bin = peers.sandbox.Executable().parent_path();
  for (const char* companion : {ZEB_GAME_PROCESS_MONITOR_PATH, ZEB_ENCODER_RUNTIME_PATH}) {
    fs::copy_file(companion, bin / fs::path(companion).filename());
  }
  fs::copy_file(options.engine, bin / fs::path(ZEB_RTC_WEBRTC_PATH).filename());
  // The game ends by itself in any case, so a failed run leaves none behind;
  // not before the longest run under a sanitizer's slowdown (an impaired-link
  // run there takes some three minutes) is over.
  std::string args = "--run-ms=300000 --display=" + display + " --draw-fps=" + std::to_string(options.game_fps) +
                     " --width=" + std::to_string(options.game_width) +
                     " --height=" + std::to_string(options.game_height) +
                     " --noise-percent=" + std::to_string(options.noise_percent);
  if (options.frame_times) args += " --frame-times=" + FrameTimesPath(peers).string();
  if (options.noise_later) args += " --noise-when=" + NoiseSwitchPath(peers).string();
  InstallDemoGame(peers, "", args, kScript);
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Follows the agent's logs (runtime and RTC) while the stream runs and
// writes each line that tells how the stream fares as an event with the
// wall-clock time it was read (the RTC log's lines carry no time of their
// own): the engine's figures each second, the rates it asked for and why the
// estimate changed, key-frame requests and the peer connection's state.
class LogFollower {
 public:
  explicit LogFollower(fs::path folder) : folder_(std::move(folder)), thread_([this] { Run(); }) {}
  ~LogFollower() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!wake_.wait_for(guard, std::chrono::milliseconds(200), [this] { return stopping_; })) {
      guard.unlock();
      ReadNewLines();
      guard.lock();
    }
    guard.unlock();
    ReadNewLines();
  }

  void ReadNewLines() {
    static const char* const kNeedles[] = {"video sent",   "inner set bitrate", "require idr",     "bandwidth",
                                            "connected!!!", "askoffer",          "peer connection", "key frame",
                                            "asks for a key"};
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder_, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("ZEBID", 0) != 0 && name.rfind("RTC-", 0) != 0) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      std::size_t& offset = offsets_[entry.path().string()];
      file.seekg(static_cast<std::streamoff>(offset));
      for (std::string line; std::getline(file, line);) {
        if (file.eof()) break;  // a line still being written
        offset += line.size() + 1;
        for (const char* needle : kNeedles) {
          if (line.find(needle) == std::string::npos) continue;
          const auto message = line.find("msg:'");
          Emit({{"event", "log"}, {"at_ms", WallMs()},
                {"text", line.substr(message == std::string::npos ? 0 : message + 5, 300)}});
          break;
        }
      }
    }
  }

  const fs::path folder_;
  std::map<std::string, std::size_t> offsets_;  // only the follower's thread
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by lock_
  std::thread thread_;     // last: starts once the rest exists
};

// The game's processes that the agent left running.
void EndGame(const AgentAgainstPeers& peers) { EndDemoGames(peers.sandbox.folder() / "games"); }

std::string Tail(const std::string& text, std::size_t size) {
  return text.substr(text.size() > size ? text.size() - size : 0);
}

int Run(FILE* commands, const Options& options) {
  zeb_test::XvfbServer xvfb;
  const std::string display = !options.display.empty()
                                  ? options.display
                                  : xvfb.Start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  if (display.empty()) {
    Emit({{"event", "error"}, {"text", "Xvfb did not start"}});
    return 1;
  }
  const std::uint16_t ws_port = zeb_test::ReservedLoopbackPort();
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port, OrderSpec(options)))};
  script.send_on_signal = {Framed(2, 0, 1, SessionOverStop())};
  AgentAgainstPeers peers(script, zeb_test::SandboxEngine::kNone);
  PrepareGame(peers, display, options);
  peers.agent = std::make_unique<zeb_test::AgentProcess>(
      peers.sandbox, zeb_test::IdleArgs(peers.sandbox, kContainerId),
      zeb_test::Env{{"DISPLAY", display}});

  // Within the driver's wait for "ready", so that an error still reaches it.
  const q9::StartAppStream_R reply =
      StartReply(peers, std::chrono::seconds(45)).value_or(q9::StartAppStream_R());
  if (reply.error_code() != 0 || reply.play_token().empty()) {
    Emit({{"event", "error"},
          {"text", "no play token: " + std::to_string(reply.error_code()) + " " + reply.err_msg()},
          {"log_tail", Tail(peers.sandbox.RuntimeLog(), 6000)}});
    EndGame(peers);
    return 1;
  }
  Emit({{"event", "ready"},
        {"port", ws_port},
        {"token", reply.play_token()},
        {"sid", kStartOrderSid},
        {"display", display}});
  std::optional<LogFollower> follower;
  if (options.frame_times) follower.emplace(peers.sandbox.LogBase());

  char line[4096];
  bool want_log = false;
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    const nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
    if (!command.is_object()) continue;
    if (command.value("cmd", "") == "noise") {
      std::ofstream(NoiseSwitchPath(peers)).put('1');
      Emit({{"event", "noise"}, {"at_ms", WallMs()}});
    } else if (command.value("cmd", "") == "quit") {
      want_log = command.value("log", false);
      break;
    }
  }
  follower.reset();
  peers.indexer.Signal();
  // Bounded below the driver's wait; an agent still running then is killed
  // with the process object.
  const zeb_test::ExitStatus status = peers.agent->WaitExit(std::chrono::seconds(45));
  EndGame(peers);
  nlohmann::json done = {{"event", "done"}, {"exited", status.ended && status.exited}, {"code", status.code}};
  if (want_log) done["log_tail"] = Tail(peers.sandbox.RuntimeLog(), 20000);
  if (options.frame_times) done["frame_times"] = zeb_test::ReadFile(FrameTimesPath(peers));
  Emit(done);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  FILE* commands = driver_pipes.Take();
  if (commands == nullptr) return 2;
  return Run(commands, options);
}
