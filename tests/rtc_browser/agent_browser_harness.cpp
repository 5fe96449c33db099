// The agent side of the agent-level browser test: on a private Xvfb server
// the test game paints numbered colour bars (and, when asked, colour noise
// over a share of its width); the core runs in this process
// with its real IO handler, its session handler on the WebRTC engine and
// the real game proxy (desktop capture over X11, x264 through the encoder
// runtime, input through the injection library's XTest backend). A player
// is seated and the agent's local websocket is open; the video channel runs
// before the player connects; the browser page does the rest. (The agent
// executable would need the indexer's start order, the game list and the
// scripts to reach the game; the in-process core runs the same path from the
// proxy to the engine.) Talks JSON lines: writes {"event":"ready",...} with the
// websocket's port and play token, waits for "quit" on standard input,
// then writes {"event":"done",...} with what the game wrote down (typed
// keys, drawing times), what the encoder handed to the core, and the CPU
// time of the process's threads by name.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/ClientContext.h"
#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "GSINNER.pb.h"
#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/CGameProxy.h"
#include "GameProxy/CGameXmlConfig.h"
#include "GameProxy/FBCObjectEx/DesktopEncoderFactory.h"
#include "common/DebugInfoSettings.h"
#include "platform/media/x11_duplication.h"
#include "src/CGSIOHandler.h"
#include "src/CVideoStreamChannelMgr.h"
#include "support/program_processes.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"
#include "tests/src/bridge_fakes.h"
#include "tests/src/core_fixture.h"
#include "tests/src/in_process_agent.h"
#include "support/net_test_support.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"
#include "tests/rtc_browser/driver_pipes.h"

namespace {


namespace fs = std::filesystem;
namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace q9 = Q9::PROTOCOLS;
namespace nux = NUX::PROTOCOLS;

// The option file's default interval between two key frames of a channel.
constexpr std::uint32_t kKeyFrameIntervalMs = 1000;
constexpr std::int64_t kPlayer = 4242;

rtc_browser_test::DriverPipes driver_pipes;

void Emit(const nlohmann::json& line) { driver_pipes.Emit(line); }

struct Settings {
  std::string engine;
  int width = 1280;
  int height = 720;
  int fps = 60;
  int bitrate_kbps = 6000;
  int noise_percent = 0;
  // Encode each new picture as it comes rather than at the frame period's start.
  bool pacer_at_picture = false;
};

nux::SetVideoStreamChannel ChannelOrder(const Settings& settings) {
  nux::SetVideoStreamChannel order;
  order.set_stream_idx(1);
  nux::MediaSettings& s = *order.mutable_v_stream_cfg();
  s.set_video_fps(static_cast<std::uint32_t>(settings.fps));
  s.set_enc_format(static_cast<q9::StreamEncFormat>(1));  // H.264
  s.set_bitrate_ctl(nux::VBR);
  s.set_enc_preset(nux::ENC_PRESET_FAST);
  s.set_image_width(static_cast<std::uint32_t>(settings.width));
  s.set_image_height(static_cast<std::uint32_t>(settings.height));
  s.set_max_width(static_cast<std::uint32_t>(settings.width));
  s.set_max_height(static_cast<std::uint32_t>(settings.height));
  s.set_video_bit_rate(static_cast<std::uint32_t>(settings.bitrate_kbps));
  s.set_video_max_bit_rate(static_cast<std::uint32_t>(settings.bitrate_kbps * 3 / 2));
  // The QP range of a real order: the ceiling must not break the rate.
  const auto all = [](nux::EncoderQP& qp, std::int32_t value) {
    qp.set_qp_intra(value);
    qp.set_qp_inter_p(value);
    qp.set_qp_inter_b(value);
  };
  all(*s.mutable_minqp(), 20);
  all(*s.mutable_maxqp(), 40);
  return order;
}

// CPU milliseconds of every thread of this process, summed by thread name.
nlohmann::json ThreadCpuByName() {
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<std::string, double> by_name;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int index = 3; rest >> field; ++index) {  // field 3 is the state
      if (index == 14) utime = std::stod(field);
      if (index == 15) {
        stime = std::stod(field);
        break;
      }
    }
    by_name[stat.substr(open + 1, close - open - 1)] += (utime + stime) * tick_ms;
  }
  return nlohmann::json(by_name);
}

// The session's and the engine's lines of the runtime log (the log's file
// goes with this process), for a failure's report.
nlohmann::json SessionLogLines() {
  std::vector<std::string> lines;
  std::istringstream log(zeb_test::RuntimeLogNow());
  for (std::string line; std::getline(log, line);) {
    const auto message = line.find("msg:'");
    if (message == std::string::npos) continue;
    const std::string text = line.substr(message + 5);
    // The encoder's per-frame and per-second lines would crowd out the
    // session's events (the data channel's among them) below.
    if (text.find("encoderToatalTime") != std::string::npos || text.find("send rtc state") != std::string::npos ||
        text.find("[Encoder] fps") != std::string::npos || text.rfind("[x] ", 0) == 0 ||
        text.rfind("S ---- M ,", 0) == 0) {
      continue;
    }
    if (text.find("rtc") != std::string::npos || text.find("ideo") != std::string::npos ||
        text.find("hannel") != std::string::npos || text.find("ncode") != std::string::npos) {
      lines.push_back(text.substr(0, 300));
    }
  }
  if (lines.size() > 120) lines.erase(lines.begin() + 60, lines.end() - 60);
  return nlohmann::json(lines);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AgentSide {
 public:
  explicit AgentSide(Settings settings) : settings_(std::move(settings)) {}

  ~AgentSide() {
    if (proxy_) {
      proxy_->StopGame();
      proxy_.reset();
    }
    // The agent leaves its game running; it goes before its X server, which
    // it would otherwise lose with an X I/O error on the way out.
    if (!game_program_.empty()) zeb_test::EndProgramProcesses(game_program_);
    if (io_) io_->SetGameProxy(nullptr);
    if (handler_) {
      handler_->StopWebsocketServer();
      handler_->Stop();
    }
    player_.reset();  // before the handler it belongs to
    server_.reset();
    handler_.reset();
    io_.reset();
  }

  bool Start() {
    // The agent's runtime log, in a temporary folder (kept for a failure's report).
    if (zeb_test::RuntimeLogPath().empty()) return Fail("no runtime log");
    Emit({{"event", "log"}, {"path", zeb_test::RuntimeLogPath()}});
    const std::string screen = std::to_string(settings_.width) + "x" + std::to_string(settings_.height) + "x24";
    display_ = xvfb_.Start(screen);
    if (display_.empty()) return Fail("Xvfb did not start");
    // The injection library's XTest backend types into this display.
    ::setenv("DISPLAY", display_.c_str(), 1);
    return StartCore() && SeatPlayer() && StartGame();
  }

  void Finish() {
    nlohmann::json done = {{"event", "done"},
                 {"typed", ReadAll(text_log_)},
                 {"frame_times", ReadAll(frame_times_)},
                 {"thread_cpu_ms", ThreadCpuByName()},
                 {"log_lines", SessionLogLines()},
                 {"encoded", {{"frames", tap_->frames.load()}, {"bytes", tap_->bytes.load()}, {"keys", tap_->keys.load()}}}};
    Emit(done);
  }

 private:
  bool Fail(const std::string& text) {
    const std::string log = zeb_test::RuntimeLogNow();
    Emit({{"event", "error"}, {"text", text}, {"log_tail", log.substr(log.size() > 4000 ? log.size() - 4000 : 0)}});
    return false;
  }

  bool StartCore() {
    core_test::InProcessAgentOptions options;
    options.engine_path = settings_.engine;
    options.buffer_cache_size = 64;
    options.key_frame_interval_ms = kKeyFrameIntervalMs;
    // The real channel book: the page's key-frame requests go through it.
    const std::string failed = core_test::StartInProcessAgent(options, fakes_, [this] { return pump_; }, callbacks_,
                                                              {handler_, io_, server_, &channels_});
    if (!failed.empty()) return Fail(failed);
    // Counts what the encoder hands to the core.
    const auto to_core = callbacks_.encoded_video;
    const auto tap = tap_;
    callbacks_.encoded_video = [tap, to_core](nux::EncodedVideoStream& frame) {
      tap->frames += 1;
      tap->bytes += frame.frame_data().size();
      tap->keys += frame.is_key_frame() ? 1 : 0;
      to_core(frame);
    };
    return true;
  }

  // The player seated as the admission seats it, under the session id the
  // page's link names (1), the engine started from the order's RTC settings
  // (loopback candidates only) and the websocket open for the page.
  bool SeatPlayer() {
    auto& contexts = handler_->Contexts();
    contexts.Start(false, 1, 1);
    if (!contexts.SetPrimaryAccount(kPlayer)) return Fail("no primary account");
    player_ = contexts.NewClientContext();
    player_->EditOnline([](nux::ClientOnline& online) { online.set_cid(kPlayer); });
    player_->SetSessionId(1);
    nux::ClientOnline_R reply;
    if (!contexts.SettleOnlineCC(player_, reply)) return Fail("the player was not seated");
    nux::GSMStartGame game;
    port_ = zeb_test::ReservedLoopbackPort();
    game.mutable_rtc_spec()->set_signal_ws_port(port_);
    game.mutable_rtc_spec()->set_rtc_config("Zeb-IceLocalAddresses/127.0.0.1/Zeb-SignalingLimitMs/60000/");
    if (!handler_->StartWebrtcServer(game)) return Fail("the RTC engine did not start");
    handler_->StartWebsocketServer(game);
    token_ = server_->RenewPlayToken();
    return true;
  }

  bool StartGame() {
    const fs::path folder = root_.path() / "Games" / "Painter";
    fs::create_directories(folder);
    const fs::path game = folder / "painter";
    game_program_ = game;
    fs::copy_file(ZEB_TEST_GAME_PATH, game);
    text_log_ = root_.path() / "typed.txt";
    frame_times_ = root_.path() / "frame_times.txt";
    zg::CGameXmlConfig& xml = zg::CGameXmlConfig::Instance();
    xml = zg::CGameXmlConfig();
    xml.exe_name = game.string();
    xml.kill_proc_list = {"painter"};
    xml.exe_args = "--run-ms=120000 --display=" + display_ + " --draw-fps=" + std::to_string(settings_.fps) +
                   " --width=" + std::to_string(settings_.width) + " --height=" + std::to_string(settings_.height) +
                   " --text-log=" + text_log_.string() + " --frame-times=" + frame_times_.string() +
                   " --noise-percent=" + std::to_string(settings_.noise_percent);

    zg::CFBCGameProxy::Options options;
    options.game_roots = {(root_.path() / "Games").string() + "/"};
    options.monitor_program = ZEB_GAME_PROCESS_MONITOR_PATH;
    options.input_library = ZEB_DD32_PATH;
    const std::string display = display_;
    options.desktop_grab.open_duplication = [display]() -> std::unique_ptr<zp::DesktopDuplication> {
      return zp::X11Duplication::Open(display);
    };
    options.desktop_grab.capture_thread_nice.reset();
    zg::DesktopEncoderOptions encoder;
    encoder.runtime_path = ZEB_ENCODER_RUNTIME_PATH;
    if (settings_.pacer_at_picture) encoder.pacer_timing = zg::PacerTiming::kAtPicture;
    options.encoder_factory = zg::MakeDesktopEncoderFactory(encoder);
    proxy_ = std::make_shared<zg::CGameProxy>([options](std::int32_t) -> std::shared_ptr<zg::CGameProxyBase> {
      return std::make_shared<zg::CFBCGameProxy>(options);
    });
    zg::GameProxyCfg cfg;
    cfg.grab_mode = 1;
    cfg.client_cursor = true;  // no pointer over the bars
    if (!proxy_->Initialize(cfg, callbacks_, zg::kCaptureModeFrameBuffer)) return Fail("proxy initialise failed");
    io_->SetGameProxy(proxy_);
    if (!io_->Initialize(zg::IOHandlerAudioDevice{}, {})) return Fail("IO handler initialise failed");
    io_->ResumeOutput();
    zg::GameLaunchRecord launch;
    launch.game_id = 7;
    launch.game_path = folder.string();
    if (!proxy_->StartGame((folder / "Game.xml").string(), 0, "", launch, zg::ProxyStartOptions{})) {
      return Fail("the game did not start");
    }
    // The channel runs before the player connects, as it does for a player
    // who comes back: the picture the player gets must still start cleanly.
    // It is opened through the core's channel book and becomes the player's,
    // as the streaming start opens it.
    std::uint32_t slot = 0;
    std::string log_text;
    channels_->AddChannel(ChannelOrder(settings_).v_stream_cfg(), slot, zg::kCaptureModeFrameBuffer, log_text, false);
    if (slot != 1) return Fail("the channel book gave channel " + std::to_string(slot));
    player_->SetVideoChannel(slot);
    Emit({{"event", "ready"}, {"port", port_}, {"token", token_}, {"display", display_}});
    return true;
  }

  struct Tap {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> keys{0};
  };

  Settings settings_;
  std::shared_ptr<Tap> tap_ = std::make_shared<Tap>();
  zeb_test::XvfbServer xvfb_;
  std::string display_;
  zeb_test::TempFolder root_{"zeb-agent-browser"};
  fs::path game_program_;
  fs::path text_log_;
  fs::path frame_times_;
  core_test::Fakes fakes_;
  bridge_test::Journal journal_;
  std::shared_ptr<bridge_test::RecordingPump> pump_ = std::make_shared<bridge_test::RecordingPump>(journal_);
  std::shared_ptr<zg::ClientBusinessHandler> handler_;
  std::shared_ptr<zg::CGSIOHandler> io_;
  std::unique_ptr<zg::GameServer> server_;
  std::shared_ptr<zg::CVideoStreamChannelMgr> channels_;
  zg::GameProxyCallbacks callbacks_;
  std::shared_ptr<zg::CGameProxy> proxy_;
  std::shared_ptr<zg::ClientContext> player_;
  int port_ = 0;
  std::string token_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 8) {
    std::cerr << "usage: agent_browser_harness ENGINE WIDTH HEIGHT FPS BITRATE_KBPS [NOISE_PERCENT [at-picture]]\n";
    return 2;
  }
  Settings settings{argv[1], std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]),
                    argc >= 7 ? std::stoi(argv[6]) : 0, argc == 8 && std::string(argv[7]) == "at-picture"};
  FILE* commands = driver_pipes.Take();
  if (commands == nullptr) return 2;
  int result = 0;
  {
    AgentSide agent(settings);
    if (agent.Start()) {
      char line[4096];
      while (std::fgets(line, sizeof line, commands) != nullptr) {
        if (nlohmann::json::parse(line, nullptr, false).value("cmd", "") == "quit") break;
      }
      agent.Finish();
    } else {
      result = 1;
    }
  }
  // The injection library stays loaded, and with it its X connection to the
  // private server, which has gone with the agent side: the process ends
  // without the library's teardown, whose last request to the server would
  // end in an X I/O error.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
