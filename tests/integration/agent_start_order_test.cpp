// The real agent executable on the start road: the indexer's start order, its
// configured python3 script, its own game start manager with the game process
// monitor and the loop-back RTC engine beside it, the test game as the game,
// the reply with the play token at the indexer stand-in, a player over the
// local websocket (bad frames refused, the player served on), and the stop
// order that ends the agent with exit code 0.
// A game whose program does not exist is answered as a start failure with no
// token while the agent serves on.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "platform/process_snapshot.h"
#include "sdk_zeb.pb.h"
#include "support/files.h"
#include "tests/integration/agent_fixture.h"
#include "tests/net/websocket_test_client.h"
#include "zeb_indexer.pb.h"

namespace {

using namespace e2e_test;
namespace q9 = Q9::PROTOCOLS;
namespace fs = std::filesystem;

constexpr std::int64_t kSid = 4242;

// Appends each parameter object to "calls.jsonl" beside it and succeeds.
constexpr char kScript[] = R"(import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
params = json.loads(sys.stdin.read())
with open(os.path.join(here, "calls.jsonl"), "a") as calls:
    calls.write(json.dumps(params) + "\n")
)";

q9::StartAppStream StartOrder(int ws_port) {
  q9::StartAppStream order;
  order.set_sid(kSid);
  order.mutable_start_app_spec()->set_app_id(812);
  order.mutable_start_app_spec()->set_install_dir("demo");
  auto* spec = order.add_encode_spec();
  spec->set_enc_format(q9::StreamEncFormat(1));
  spec->set_reso_width_default(1280);
  spec->set_reso_height_default(720);
  spec->set_reso_bitrate_default(4000);
  spec->set_reso_bitrate_max(8000);
  spec->set_reso_fps_default(60);
  order.mutable_rtc_spec()->set_signal_ws_port(ws_port);
  return order;
}

// The sandbox of `peers` with a game root holding game 812 ("demo") whose
// Game.xml names `program`, the script, and the program's companions beside
// the agent.
struct GameSandbox {
  GameSandbox(AgentAgainstPeers& peers, const std::string& program)
      : games(peers.sandbox.folder() / "games"), scripts(peers.sandbox.folder() / "scripts") {
    const fs::path game = games / "812-demo";
    fs::create_directories(game);
    fs::create_directories(scripts);
    const fs::path bin = peers.sandbox.Executable().parent_path();
    fs::copy_file(ZEB_RTC_LOOPBACK_PATH, bin / fs::path(ZEB_RTC_LOOPBACK_PATH).filename());
    fs::copy_file(ZEB_GAME_PROCESS_MONITOR_PATH, bin / fs::path(ZEB_GAME_PROCESS_MONITOR_PATH).filename());
    fs::copy_file(ZEB_TEST_GAME_PATH, game / "testgame");
    const std::string exe = program.empty() ? (game / "testgame").string() : program;
    // The game ends by itself in any case, so a failed test leaves none behind.
    zeb_test::WriteFile(game / "Game.xml",
                        R"(<set><local><exe_name value=")" + exe + R"(" exit_code="0"/>)"
                        R"(<exe_args value="--run-ms=20000"/></local>)"
                        R"(<extra_node><kill_proc_list><proc name="testgame"/></kill_proc_list></extra_node></set>)");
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
  std::string ScriptCalls() const { return zeb_test::ReadFile(scripts / "calls.jsonl"); }
  // The agent leaves its game running when it ends (the game's fate is its
  // monitor's business); the test ends the one it had started.
  void EndGame() const {
    const fs::path program = games / "812-demo" / "testgame";
    for (const auto& entry : Zephorama::platform::SnapshotProcesses()) {
      if (entry.name != "testgame" || entry.Ended()) continue;
      std::error_code error;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(entry.pid) + "/exe", error);
      if (!error && exe == program) ::kill(entry.pid, SIGTERM);
    }
  }

  fs::path games;
  fs::path scripts;
};

std::optional<q9::StartAppStream_R> StartReply(const AgentAgainstPeers& peers) {
  if (!peers.WaitFrames({3, 0, 0}, 1)) return std::nullopt;
  q9::StartAppStream_R reply;
  for (const std::string& frame : peers.indexer.Frames()) {
    if (Ids(frame) == std::make_tuple(3, 0, 0)) reply.ParseFromString(frame.substr(14));
  }
  return reply;
}

template <class Message>
std::vector<Message> Received(zeb_test::WebsocketTestClient& player, int major, int minor) {
  std::vector<Message> found;
  for (const auto& message : player.Messages()) {
    if (Ids(message.payload) != std::make_tuple(3, major, minor)) continue;
    found.emplace_back();
    found.back().ParseFromString(message.payload.substr(14));
  }
  return found;
}

TEST(AgentStartOrder, StartsTheGameAnswersWithATokenServesThePlayerAndEndsWithTheStopOrder) {
  const std::uint16_t ws_port = zeb_test::FreeLoopbackPort();
  q9::StopAppStream stop;
  stop.set_msg("session over");
  stop.set_quit_reason(q9::CLIENT_TRIGGERED);
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, StartOrder(ws_port))};
  script.send_on_signal = {Framed(2, 0, 1, stop)};
  AgentAgainstPeers peers(script);
  GameSandbox game(peers, "");
  peers.Start();

  const auto reply = StartReply(peers);
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  EXPECT_EQ(reply->error_code(), 0) << reply->err_msg();
  EXPECT_EQ(reply->err_msg(), "ok");
  ASSERT_FALSE(reply->play_token().empty());
  const std::string log = peers.sandbox.RuntimeLog();
  EXPECT_EQ(log.find(reply->play_token()), std::string::npos);
  EXPECT_NE(game.ScriptCalls().find(R"("do": "init")"), std::string::npos);
  const auto prepared = log.find("[StartGame] Prepare game environment successful");
  const auto started = log.find("[StartGame]Game start OK, gameid = 812");
  ASSERT_NE(prepared, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_LT(prepared, started);

  // The player proves the token on the local websocket and negotiates with
  // the engine inside the agent.
  zeb_test::WebsocketTestClient intruder;
  if (intruder.Connect(ws_port, "/?sid=4242&playToken=" + reply->play_token() + "0")) {
    EXPECT_TRUE(intruder.WaitClosed(std::chrono::seconds(10)).has_value());
  }
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(player.Connect(ws_port, "/?sid=4242&playToken=" + reply->play_token()));
  std::string frame = Framed(3, 4, 0, q9::RTCWebrtcAskOffer());
  ASSERT_TRUE(player.SendBinary(frame));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::RTCWebrtcSendSDP>(player, 4, 1).empty(); },
                                  std::chrono::seconds(10)));
  const auto offer = Received<q9::RTCWebrtcSendSDP>(player, 4, 1).front();
  EXPECT_EQ(offer.sdp_type(), q9::RTCWebrtcSendSDP::Offer);
  EXPECT_EQ(offer.sdp().rfind("v=0", 0), 0u) << offer.sdp();
  q9::RTCWebrtcSendSDP answer;
  answer.set_sdp_type(q9::RTCWebrtcSendSDP::Answer);
  answer.set_sdp("v=0 answer-of-the-player");
  ASSERT_TRUE(player.SendBinary(Framed(3, 4, 1, answer)));
  EXPECT_TRUE(peers.sandbox.WaitForLog("Token verification failed"));
  // Bad frames are refused with a log line; a ping is still answered.
  ASSERT_TRUE(player.SendBinary(std::string("QUAV", 4)));
  ASSERT_TRUE(player.SendBinary(Framed(3, 99, 0, q9::SendTime())));
  EXPECT_TRUE(peers.sandbox.WaitForLog("read msg error, frame shorter than its header"));
  EXPECT_TRUE(peers.sandbox.WaitForLog("unsupport protocol:99"));
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  ASSERT_TRUE(player.SendBinary(Framed(3, 0, 3, ping)));
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::SendTime>(player, 0, 3).empty(); }));

  // The stop order: the player hears of it, and the agent ends with 0.
  peers.indexer.Signal();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::SessionQuit>(player, 0, 1).empty(); },
                                  std::chrono::seconds(10)))
      << peers.sandbox.RuntimeLog();
  EXPECT_EQ(Received<q9::SessionQuit>(player, 0, 1).front().reason_msg(), "session over");
  const zeb_test::ExitStatus status = peers.agent->WaitExit();
  ASSERT_TRUE(status.ended) << peers.sandbox.RuntimeLog();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(player.WaitClosed(std::chrono::seconds(5)).has_value());
  game.EndGame();
}

TEST(AgentStartOrder, ScriptRunsThenTheGameStartFailureIsAnsweredWithoutAToken) {
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, StartOrder(zeb_test::FreeLoopbackPort()))};
  AgentAgainstPeers peers(script);
  GameSandbox game(peers, "/nonexistent/demo.exe");
  peers.Start();
  const auto reply = StartReply(peers);
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  EXPECT_EQ(reply->error_code(), 116007);
  EXPECT_EQ(reply->err_msg(), "Failed to create game process");
  EXPECT_FALSE(reply->has_play_token());
  // The script ran first, with the order's game.
  const std::string calls = game.ScriptCalls();
  EXPECT_NE(calls.find(R"("do": "init")"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("game_id": "812")"), std::string::npos) << calls;
  const std::string log = peers.sandbox.RuntimeLog();
  const auto prepared = log.find("[StartGame] Prepare game environment successful");
  const auto failed = log.find("[GameServer::StartGame]GameStartManager FAILED, gameid = 812");
  ASSERT_NE(prepared, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(prepared, failed);
  const int before = peers.CountFrames(kHeartbeat);
  EXPECT_TRUE(peers.WaitFrames(kHeartbeat, before + 1));
  EXPECT_TRUE(peers.agent->Running());
}

}  // namespace
