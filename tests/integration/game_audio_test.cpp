// The game's sound reaches the player: on a private PulseAudio server (a
// default sink "Speakers" beside the audio cable's line 1) and a private
// Xvfb server, the core starts the test game through its real game start
// manager and proxy; the game plays a 440 Hz tone. The agent records the
// default sink's monitor (capture mode 3), starts the game with that sink as
// its own (PULSE_SINK), and the tone arrives in the audio the core hands to
// the session handler for the players.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/CGameProxy.h"
#include "GameProxy/CGameStartManager.h"
#include "GameProxy/CGameXmlConfig.h"
#include "GSM_GS.pb.h"
#include "ZEB_SDK.pb.h"
#include "audio/AudioEndpointSystemChoice.h"
#include "audio/CAudioLocator.h"
#include "platform/media/x11_duplication.h"
#include "src/CGSIOHandler.h"
#include "src/GameAudioPump.h"
#include "support/files.h"
#include "support/pulse_audio_server.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "tests/src/core_fixture.h"
#include "tests/src/recording_fakes.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kToneHz = 440;
constexpr std::size_t kFrameBytes = 4;  // 16-bit stereo
constexpr std::size_t kWindowFrames = 9600;  // 0.2 s at 48 kHz

// The session handler's side of the core: keeps the game audio it is handed.
class AudioKeepingHandler : public core_test::FakeClientBusinessHandler {
 public:
  using FakeClientBusinessHandler::FakeClientBusinessHandler;
  void SendGameAudio(std::int32_t, const NUX::PROTOCOLS::GameAudioData& audio) override {
    std::lock_guard<std::mutex> guard(audio_lock_);
    for (const std::string& chunk : audio.audio_data()) bytes_ += chunk;
  }
  std::string Bytes() {
    std::lock_guard<std::mutex> guard(audio_lock_);
    return bytes_;
  }

 private:
  std::mutex audio_lock_;
  std::string bytes_;
};

// True when the last 0.2 s hold a loud tone of about kToneHz (counted by the
// left channel's zero crossings).
bool EndsWithTheTone(const std::string& bytes) {
  if (bytes.size() < kWindowFrames * kFrameBytes) return false;
  const char* window = bytes.data() + (bytes.size() / kFrameBytes - kWindowFrames) * kFrameBytes;
  double energy = 0;
  int crossings = 0;
  std::int16_t previous = 0;
  for (std::size_t i = 0; i < kWindowFrames; ++i) {
    std::int16_t left = 0;
    std::memcpy(&left, window + i * kFrameBytes, sizeof left);
    energy += static_cast<double>(left) * left;
    if (i > 0 && (previous < 0) != (left < 0)) ++crossings;
    previous = left;
  }
  const double rms = std::sqrt(energy / kWindowFrames);
  const double expected = 2.0 * kToneHz * kWindowFrames / 48000.0;
  return rms > 2000 && std::abs(crossings - expected) < expected * 0.1;
}

std::string EnvironmentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GameAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zeb_test::PulseAudioServer::ProgramPath().empty()) GTEST_SKIP() << "pulseaudio is not installed";
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    using Server = zeb_test::PulseAudioServer;
    const std::string address =
        pulse_.Start({Server::NullSink("speakers", "Speakers"), Server::NullSink("line1", "Line 1 (Virtual Audio Cable)"),
                      Server::CaptureOf("line1", "line1_in", "Line 1 (Virtual Audio Cable)")});
    ASSERT_FALSE(address.empty());
    ASSERT_EQ(pulse_.Control({"set-default-sink", "speakers"}), 0);
    // The agent's sound server, which the game inherits.
    setenv("PULSE_SERVER", address.c_str(), 1);
    zg::SetCurrentAudioEndpointSystem(nullptr);
    display_ = xvfb_.Start("320x240x24");
    ASSERT_FALSE(display_.empty());
    zg::CGameXmlConfig::Instance() = zg::CGameXmlConfig();
  }

  void TearDown() override {
    // The pump's packets reach the core through the IO handler, which this
    // test also holds: they stop before the core goes.
    if (io_) io_->PauseOutput();
    if (manager_) {
      if (const auto proxy = manager_->CurrentProxy()) proxy->StopGame();
    }
    if (game_pid_ > 0) ::kill(game_pid_, SIGTERM);
    // The proxy's callback table holds the IO handler: this ends the circle,
    // so that the handler and its pump go with the core.
    if (io_) io_->SetGameProxy(nullptr);
    io_.reset();
    server_.reset();
    manager_.reset();
    zg::SetCurrentAudioEndpointSystem(nullptr);
  }

  // The core with the real game start manager, proxy, IO handler, pump and
  // audio locator; the game id 5 ("tone") is the test game with a tone.
  void StartCore() {
    const fs::path games = root_.path() / "games";
    const fs::path game = games / "5-tone";
    fs::create_directories(game);
    fs::create_directories(root_.path() / "scripts");
    // The monitor watches the game by name: one of this test process's own.
    const std::string name = "tone" + std::to_string(::getpid());
    fs::copy_file(ZEB_TEST_GAME_PATH, game / name);
    zeb_test::WriteFile(game / "Game.xml", R"(<set><local><exe_name value=")" + (game / name).string() +
                                               R"(" exit_code="0"/><exe_args value="--run-ms=30000 --display=)" +
                                               display_ + " --tone-hz=" + std::to_string(kToneHz) +
                                               R"("/></local><extra_node><kill_proc_list><proc name=")" + name +
                                               R"("/></kill_proc_list></extra_node></set>)");
    zeb_test::WriteFile(root_.path() / "scripts" / "zeb_script.py", "import sys\nsys.stdin.read()\n");

    zg::GameServerOptions options = fakes_.Options(zg::SystemClock::instance());
    options.components.client_business_handler = [this](zg::IClientBusinessOwner&) { return handler_; };
    options.components.audio_locator = [] { return std::make_shared<zg::CAudioLocator>(); };
    options.components.io_handler = [this](zg::GameServer& owner) {
      zg::CGSIOHandlerOptions io;
      io.make_audio_pump = [] { return std::make_shared<zg::GameAudioPump>(); };
      io_ = std::make_shared<zg::CGSIOHandler>(owner, io);
      return io_;
    };
    options.components.game_start_manager = [this, games](zg::IGameStartOwner& owner) {
      zg::CGameStartManager::Hooks hooks;
      hooks.exit_process = [](int) {};
      const std::string display = display_;
      hooks.make_proxy = [this, games, display] {
        zg::CFBCGameProxy::Options proxy;
        proxy.game_roots = {games.string() + "/"};
        proxy.monitor_program = ZEB_GAME_PROCESS_MONITOR_PATH;
        proxy.desktop_grab.open_duplication = [display] { return zp::X11Duplication::Open(display); };
        proxy.desktop_grab.capture_thread_nice.reset();
        return std::make_shared<zg::CGameProxy>([this, proxy](std::int32_t) -> std::shared_ptr<zg::CGameProxyBase> {
          game_proxy_ = std::make_shared<zg::CFBCGameProxy>(proxy);
          return game_proxy_;
        });
      };
      manager_ = std::make_shared<zg::CGameStartManager>(owner, hooks);
      return manager_;
    };
    server_ = std::make_unique<zg::GameServer>(std::move(options));
    zg::GSInitParam param = core_test::IdleParam();
    param.game_roots = {games.string() + "/"};
    param.python_script_path = (root_.path() / "scripts").string();
    param.python_script = "zeb_script.py";
    param.logdir = (root_.path() / "logs" / "runtime").string();
    zg::AudioPumpCfg capture;
    capture.type = 1;  // asks for the cable at initialisation
    param.audios[1] = capture;
    std::int32_t code = 0;
    ASSERT_TRUE(server_->InitializeGS(&param, &code)) << code;
  }

  zeb_test::PulseAudioServer pulse_;
  zeb_test::XvfbServer xvfb_;
  std::string display_;
  zeb_test::TempFolder root_{"zeb-game-audio"};
  core_test::Fakes fakes_;
  std::shared_ptr<AudioKeepingHandler> handler_ = std::make_shared<AudioKeepingHandler>(fakes_.journal);
  std::shared_ptr<zg::CGSIOHandler> io_;
  std::shared_ptr<zg::CGameStartManager> manager_;
  std::shared_ptr<zg::CFBCGameProxy> game_proxy_;
  std::unique_ptr<zg::GameServer> server_;
  int game_pid_ = -1;
};

TEST_F(GameAudio, AGamesToneOnTheDefaultSinkReachesThePlayersAudio) {
  const zeb_test::RuntimeLogDelta log;
  StartCore();
  EXPECT_EQ(log.Of("get audio device name:Line 1 (Virtual Audio Cable)"), 1u);
  NUX::PROTOCOLS::GSMStartGame order;
  order.set_game_id(5);
  order.set_game_dir("tone");
  std::int32_t code = 0;
  ASSERT_TRUE(server_->HandleStartGame(order, &code, nullptr)) << code << zeb_test::RuntimeLogNow();
  ASSERT_NE(game_proxy_, nullptr);
  game_pid_ = game_proxy_->GamePid();
  ASSERT_GT(game_pid_, 0);
  EXPECT_EQ(log.Of("audio device name:Speakers"), 1u);
  EXPECT_EQ(server_->GetAudioDeviceName(), "Speakers");
  // The game plays where the agent records.
  EXPECT_NE(EnvironmentOf(game_pid_).find(std::string("PULSE_SINK=speakers") + '\0'), std::string::npos);

  // The players' stream starts: the tone arrives in their audio.
  io_->ResumeOutput();
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return EndsWithTheTone(handler_->Bytes()); }, 20s))
      << handler_->Bytes().size() << " bytes\n"
      << zeb_test::RuntimeLogNow();
}

}  // namespace
