// The agent's side of the player page's own test: the session handler on
// the WebRTC engine with one seated player and its local websocket open; no
// game and no core, since the page's negotiation is all it serves. Talks
// JSON lines as the other browser harnesses do: writes {"event":"ready",...}
// with the websocket's port and the play token, waits for "quit" on standard
// input, then writes {"event":"done",...} with the session's lines of the
// runtime log that the engine's refusals and errors left.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/ClientContext.h"
#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "GSM_GS.pb.h"
#include "clientbusiness/session_fixture.h"
#include "common/DebugInfoSettings.h"
#include "protocol/ProtoPacker.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "tests/rtc_browser/driver_pipes.h"

namespace {

namespace zg = Zephorama::GAMESERVER;

constexpr std::uint32_t kProjectFlag = 0x56415551;  // "QUAV", as the page frames
constexpr std::int64_t kPlayer = 4242;
constexpr const char* kPlayToken = "player-page-token";

rtc_browser_test::DriverPipes driver_pipes;

class TokenOwner : public zeb_session_test::RecordingOwner {
 public:
  std::string GetPlayToken() override { return kPlayToken; }
};

// The runtime log's messages that name a refusal or an error.
nlohmann::json RefusalLines() {
  std::vector<std::string> lines;
  std::istringstream log(zeb_test::RuntimeLogNow());
  for (std::string line; std::getline(log, line);) {
    const auto message = line.find("msg:'");
    if (message == std::string::npos) continue;
    if (line.find("refused") != std::string::npos || line.find("rtc: error") != std::string::npos) {
      lines.push_back(line.substr(message + 5, 400));
    }
  }
  return nlohmann::json(lines);
}

int Run(const std::string& engine, FILE* commands) {
  if (zeb_test::RuntimeLogPath().empty()) {
    driver_pipes.Emit({{"event", "error"}, {"text", "no runtime log"}});
    return 1;
  }
  zg::DebugInfoValues switches;
  switches.play_token = 1;  // players prove the play token
  zg::DebugInfoSettings::instance().Set(switches);
  zg::ProtoPacker::Instance().SetProjFlag(kProjectFlag);
  zg::ClientBusinessSettings settings;
  settings.client_net.proj_flag = kProjectFlag;
  settings.client_net.buf_cache_size = 8;
  settings.client_net.alive_check_time_limit = 60000;
  settings.container_id = 77;
  TokenOwner owner;
  auto handler = std::make_unique<zg::ClientBusinessHandler>(owner, std::make_unique<zg::RtcEngineWrapper>(engine));
  handler->InitializeClientBusinessHandler(settings);
  handler->StartThreads();
  auto& contexts = handler->Contexts();
  contexts.Start(false, 1, 1);
  contexts.SetPrimaryAccount(kPlayer);
  auto player = contexts.NewClientContext();
  player->EditOnline([](NUX::PROTOCOLS::ClientOnline& online) { online.set_cid(kPlayer); });
  player->SetSessionId(1);  // the session id the page's link names
  NUX::PROTOCOLS::ClientOnline_R seated;
  NUX::PROTOCOLS::GSMStartGame game;
  const int port = zeb_test::ReservedLoopbackPort();
  game.mutable_rtc_spec()->set_signal_ws_port(port);
  game.mutable_rtc_spec()->set_rtc_config("Zeb-IceLocalAddresses/127.0.0.1/Zeb-SignalingLimitMs/60000/");
  int result = 0;
  if (!contexts.SettleOnlineCC(player, seated) || !handler->StartWebrtcServer(game)) {
    driver_pipes.Emit({{"event", "error"}, {"text", "the player was not seated or the engine did not start"}});
    result = 1;
  } else {
    handler->StartWebsocketServer(game);
    driver_pipes.Emit({{"event", "ready"}, {"port", port}, {"token", kPlayToken}});
    char line[4096];
    while (std::fgets(line, sizeof line, commands) != nullptr) {
      if (nlohmann::json::parse(line, nullptr, false).value("cmd", "") == "quit") break;
    }
    driver_pipes.Emit({{"event", "done"}, {"log_lines", RefusalLines()}});
    handler->StopWebsocketServer();
  }
  handler->Stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: player_page_harness ENGINE\n");
    return 2;
  }
  FILE* commands = driver_pipes.Take();
  if (commands == nullptr) return 2;
  return Run(argv[1], commands);
}
