#pragma once
// The core in process on its real road, with a fake game side only: the real
// indexer link against the indexer stand-in (with the python link-token
// service), the real session handler on the loop-back RTC engine, the real IO
// handler and channel manager, a real python3 script for the environment,
// and a game start manager that starts nothing but binds a recording game
// proxy as the real one does. The process exit is recorded; delays are
// shortened through the core's options.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "GameProxy/IGameStartManager.h"
#include "tests/rtc_loopback/RtcLoopbackControl.h"
#include "src/CGSIOHandler.h"
#include "tests/src/bridge_fakes.h"
#include "tests/src/recording_fakes.h"
#include "tests/integration/agent_fixture.h"
#include "support/websocket_test_client.h"
#include "zeb_indexer.pb.h"

namespace e2e_test {

namespace fs = std::filesystem;

constexpr std::int64_t kOrderSid = 4242;
constexpr std::int32_t kGameId = 812;

// The loop-back engine's control, from a second load of the same library.
jq::ILoopbackControl* LoopbackControl();

// Starts no game: records that the environment script ran before it was
// asked, and binds the callback table and the recording proxy to the IO
// handler as the real manager's start thread does.
class GameSideStandIn : public zg::IGameStartManager {
 public:
  GameSideStandIn(zg::IGameStartOwner& owner, zeb_test::Journal& journal, std::shared_ptr<zg::IGameProxy> proxy,
                  fs::path script_calls)
      : owner_(owner), journal_(journal), proxy_(std::move(proxy)), script_calls_(std::move(script_calls)) {}

  bool SetSettings(const zg::GameStartManagerSettings&) override { return true; }
  void StopStartThreads() override {}
  void QuitGame() override { journal_.Add("game.QuitGame"); }
  bool StartGame(zg::GameStartRequest request) override;
  std::int32_t GetCaptureMode() const override { return 3; }
  void AdjustResolution(std::uint32_t width, std::uint32_t height) override {
    journal_.Add("game.AdjustResolution " + std::to_string(width) + "x" + std::to_string(height));
  }
  void SetPaasConfig(const std::string&) override {}
  bool NotifyFirstStreaming() override { return true; }

  zg::GameProxyCallbacks callbacks;

 private:
  zg::IGameStartOwner& owner_;
  zeb_test::Journal& journal_;
  std::shared_ptr<zg::IGameProxy> proxy_;
  fs::path script_calls_;
};

// What a test may change before the core starts.
struct CoreAgentSetup {
  std::vector<std::string> indexer_frames;  // sent by the stand-in on open
  std::vector<std::string> signal_frames;   // sent by the stand-in on its Signal()
  std::map<std::string, std::string> protect_files;
};

class CoreAgent : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Start(const CoreAgentSetup& setup);
  // The start order arrives on the indexer link; returns the reply's token.
  std::string StartRoad(std::map<std::string, std::string> protect_files = {});
  // The same with `setup`'s frames and files beside the start order.
  std::string StartRoadWith(CoreAgentSetup setup);
  // A connected player whose stream the engine started with `codec`.
  void OnlinePlayer(zeb_test::WebsocketTestClient& player, const std::string& token, std::int32_t codec);

  // The start order of the indexer: game kGameId in "demo", one H.264 and one
  // H.265 variant, the local websocket on ws_port_.
  Q9::PROTOCOLS::StartAppStream StartOrder() const;
  // The reply the stand-in received for the start order (waits for it).
  std::optional<Q9::PROTOCOLS::StartAppStream_R> WaitStartReply() const;
  // The parameter objects the environment script received.
  std::vector<std::string> ScriptJobs() const;

  bool ConnectPlayer(zeb_test::WebsocketTestClient& player, const std::string& token) const;
  // Offer, answer, connected and data channel open.
  void Negotiate(zeb_test::WebsocketTestClient& player);
  static std::string PlayerFrame(int major, int minor, const google::protobuf::Message& body) {
    return Framed(3, major, minor, body);
  }
  int ExitCount() { return fakes_.ExitCount(); }
  std::vector<int> Exits();

  zeb_test::TempFolder root_{"zeb-e2e-core"};
  zeb_net_test::LoopbackServer tokens_;
  zeb_net_test::LoopbackServer web_;  // the online-duration report's service
  std::unique_ptr<zeb_net_test::IndexerStandIn> indexer_;
  jq::ILoopbackControl* control_ = nullptr;
  core_test::Fakes fakes_;
  bridge_test::Journal journal_;
  std::shared_ptr<bridge_test::RecordingProxy> proxy_ = std::make_shared<bridge_test::RecordingProxy>(journal_);
  std::shared_ptr<bridge_test::RecordingPump> pump_ = std::make_shared<bridge_test::RecordingPump>(journal_);
  std::shared_ptr<GameSideStandIn> game_;
  std::shared_ptr<zg::ClientBusinessHandler> handler_;
  std::shared_ptr<zg::CGSIOHandler> io_;
  std::unique_ptr<zg::GameServer> server_;
  int ws_port_ = 0;
  zg::ShareMemChannelCfg url_channel_;
};

}  // namespace e2e_test
