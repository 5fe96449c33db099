// The real agent executable on the start road: the indexer's start order, its
// configured python3 script, its own game start manager with the game process
// monitor and the loop-back RTC engine beside it, the test game as the game
// on a private Xvfb server, the reply with the play token at the indexer
// stand-in, a player over the local websocket (bad frames refused, the player
// served on), and the stop order that ends the agent with exit code 0.
// A start that cannot work (the game's program missing, a display that does
// not answer, no display) is answered as a start failure with no token and
// its reason in the log, while the agent serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/process_spawn.h"
#include "sdk_zeb.pb.h"
#include "support/agent_start_order.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "support/sanitizer.h"
#include "support/temp_folder.h"
#include "support/websocket_test_client.h"
#include "zeb_indexer.pb.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"
#include "tests/integration/agent_players.h"

namespace {

using namespace e2e_test;
namespace q9 = Q9::PROTOCOLS;
namespace fs = std::filesystem;

// Appends each parameter object to "calls.jsonl" beside it and succeeds.
constexpr char kScript[] = R"(import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
params = json.loads(sys.stdin.read())
with open(os.path.join(here, "calls.jsonl"), "a") as calls:
    calls.write(json.dumps(params) + "\n")
)";

// The sandbox of `peers` with a game root holding game 812 ("demo") whose
// Game.xml names `program`, the script, and the program's companions beside
// the agent.
struct GameSandbox {
  // The game ends by itself in any case, so a failed test leaves none behind.
  GameSandbox(AgentAgainstPeers& peers, const std::string& program)
      : GameSandbox(InstallDemoGame(peers, program, "--run-ms=20000", kScript)) {
    const fs::path bin = peers.sandbox.Executable().parent_path();
    fs::copy_file(ZEB_GAME_PROCESS_MONITOR_PATH, bin / fs::path(ZEB_GAME_PROCESS_MONITOR_PATH).filename());
  }
  explicit GameSandbox(const DemoGameFolders& folders) : games(folders.games), scripts(folders.scripts) {}
  std::string ScriptCalls() const { return zeb_test::ReadFile(scripts / "calls.jsonl"); }
  // The processes of this sandbox's game that still run.
  std::vector<int> GameProcesses() const { return RunningDemoGames(games); }
  // A test that ends before the agent's quit ends the game it had started.
  void EndGame() const { EndDemoGames(games); }

  fs::path games;
  fs::path scripts;
};

// An agent started on its own display, its players' websocket on a port
// reserved for the test.
class AgentStartOrder : public AgentOnItsOwnDisplay {
 protected:
  const std::uint16_t ws_port = zeb_test::ReservedLoopbackPort();
};

TEST_F(AgentStartOrder, StartsTheGameAnswersWithATokenServesThePlayerAndEndsWithTheStopOrder) {
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port))};
  script.send_on_signal = {Framed(2, 0, 1, SessionOverStop())};
  AgentAgainstPeers peers(script);
  GameSandbox game(peers, "");
  peers.Start({{"DISPLAY", display}});

  const auto reply = StartReply(peers);
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  EXPECT_EQ(reply->error_code(), 0) << reply->err_msg();
  EXPECT_EQ(reply->err_msg(), "ok");
  ASSERT_FALSE(reply->play_token().empty());
  // The log is written behind the reply.
  ASSERT_TRUE(peers.sandbox.WaitForLog("[StartGame]Game start OK, gameid = 812"));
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
    EXPECT_TRUE(intruder.WaitClosed().has_value());
  }
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(player.Connect(ws_port, "/?sid=4242&playToken=" + reply->play_token()));
  std::string frame = Framed(3, 4, 0, q9::RTCWebrtcAskOffer());
  ASSERT_TRUE(player.SendBinary(frame));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::RTCWebrtcSendSDP>(player, 4, 1).empty(); }));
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
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::SessionQuit>(player, 0, 1).empty(); }))
      << peers.sandbox.RuntimeLog();
  EXPECT_EQ(Received<q9::SessionQuit>(player, 0, 1).front().reason_msg(), "session over");
  const zeb_test::ExitStatus status = peers.agent->WaitExit();
  ASSERT_TRUE(status.ended) << peers.sandbox.RuntimeLog();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(player.WaitClosed(std::chrono::seconds(5)).has_value());
  // The agent's quit ended the game it had started.
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return game.GameProcesses().empty(); }, std::chrono::seconds(10)));
  game.EndGame();
}

struct StartFailure {
  const char* name;
  const char* program;  // empty: the test game
  bool xvfb;            // DISPLAY names a private Xvfb server
  const char* display;  // otherwise DISPLAY (nullptr: none)
  std::vector<std::string> lines;  // in the runtime log, in this order
};

void PrintTo(const StartFailure& c, std::ostream* out) { *out << c.name; }

class AgentStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(AgentStartFailure, ScriptRunsThenTheFailureIsAnsweredWithoutATokenAndTheReasonLogged) {
  const StartFailure& c = GetParam();
  zeb_test::XvfbServer xvfb;
  zeb_test::Env env;
  if (c.xvfb) {
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    env.emplace_back("DISPLAY", xvfb.Start("640x480x24"));
    ASSERT_FALSE(env.back().second.empty());
  } else if (c.display != nullptr) {
    env.emplace_back("DISPLAY", c.display);
  }
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(zeb_test::ReservedLoopbackPort()))};
  AgentAgainstPeers peers(script);
  GameSandbox game(peers, c.program);
  peers.Start(env);
  const auto reply = StartReply(peers);
  game.EndGame();
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  EXPECT_EQ(reply->error_code(), 116007);
  EXPECT_EQ(reply->err_msg(), "Failed to create game process");
  EXPECT_FALSE(reply->has_play_token());
  // The script ran first, with the order's game.
  const std::string calls = game.ScriptCalls();
  EXPECT_NE(calls.find(R"("do": "init")"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("game_id": "812")"), std::string::npos) << calls;
  ASSERT_TRUE(peers.sandbox.WaitForLog("[GameServer::StartGame]GameStartManager FAILED, gameid = 812"));
  const std::string log = peers.sandbox.RuntimeLog();
  std::size_t at = log.find("[StartGame] Prepare game environment successful");
  ASSERT_NE(at, std::string::npos) << log;
  for (const std::string& line : c.lines) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  const int before = peers.CountFrames(kHeartbeat);
  EXPECT_TRUE(peers.WaitFrames(kHeartbeat, before + 1));
  EXPECT_TRUE(peers.agent->Running());
}

constexpr char kManagerFailed[] = "[GameServer::StartGame]GameStartManager FAILED, gameid = 812";
constexpr char kGrabberFailed[] = "[CFBCGameProxy::StartGame] Failed InitGrabObject()";

INSTANTIATE_TEST_SUITE_P(
    Roads, AgentStartFailure,
    ::testing::Values(
        StartFailure{"ProgramMissing", "/nonexistent/demo.exe", true, nullptr, {kManagerFailed}},
        StartFailure{"DisplayWithoutServer",
                     "",
                     false,
                     ":987654",
                     {"the desktop cannot be captured: X display :987654: cannot be opened", kGrabberFailed,
                      kManagerFailed}},
        StartFailure{"NoDisplay",
                     "",
                     false,
                     nullptr,
                     {"the desktop cannot be captured: no X display is configured (DISPLAY is not set)",
                      kGrabberFailed, kManagerFailed}}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });


// A player holding the play token floods the agent with malformed frames on
// its own link for a few seconds: memory and the log stay bounded, the
// indexer link beats on, memory comes back afterwards, and the player,
// connecting again, is served (every ping answered). Who is faster decides
// how the bound shows: a flooder that gets ahead of the agent's reader
// overruns its link's read queue, which closes the link (1008, with the
// overrun line); an agent that keeps up never holds more than the bound, so
// nothing overruns and nothing is closed (a slowed build, such as
// ThreadSanitizer's, may keep up). At the stop order afterwards the agent's
// log ends whole. The figures go to the test's output.
TEST_F(AgentStartOrder, AFloodingPlayerStaysBoundedAndIsServedOnceItStops) {
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port))};
  q9::StopAppStream stop;
  stop.set_msg("flood over");
  script.send_on_signal = {Framed(2, 0, 1, stop)};
  AgentAgainstPeers peers(script);
  GameSandbox game(peers, "");
  peers.Start({{"DISPLAY", display}});
  const auto reply = StartReply(peers);
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  ASSERT_FALSE(reply->play_token().empty());
  const pid_t agent = peers.agent->pid();
  const std::string target = "/?sid=4242&playToken=" + reply->play_token();

  // The flooder opens the session's link and floods two seconds later.
  std::string malformed = Framed(3, 0, 3, q9::SendTime());
  malformed.replace(0, 4, "QUAX");
  hostile::HostilePlayer flooder("flood", ws_port, target, {"2", "2", zeb_test::Hex(malformed)});
  ASSERT_TRUE(peers.sandbox.WaitForLog("websocket server: open( 4242)"));
  const long baseline = hostile::RssKiB(agent);
  const std::uintmax_t output_before = hostile::OutputBytes(peers);
  const int beats_before = peers.CountFrames(kHeartbeat);

  long peak = baseline;
  for (int round = 0; round < 3000 && !flooder.Done(); ++round) {
    peak = std::max(peak, hostile::RssKiB(agent));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<double> flood = flooder.Result();
  const double sent_frames = flood[0];
  const double close_code = flood[1];
  const double closes = flood[2];
  const int beats_during = peers.CountFrames(kHeartbeat) - beats_before;
  long after = hostile::RssKiB(agent);
  zeb_test::WaitUntil([&] { return (after = hostile::RssKiB(agent)) <= baseline + 16 * 1024; },
                      std::chrono::seconds(10));
  const std::uintmax_t output_growth = hostile::OutputBytes(peers) - output_before;
  const std::size_t overrun_lines = zeb_test::CountOccurrences(peers.sandbox.RuntimeLog(), "read queue overrun by ");

  // The player connects again, asks for an offer and pings.
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(player.Connect(ws_port, target));
  ASSERT_TRUE(player.SendBinary(Framed(3, 4, 0, q9::RTCWebrtcAskOffer())));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::RTCWebrtcSendSDP>(player, 4, 1).empty(); }));
  std::vector<double> latencies_ms;
  for (int round = 0; round < 10; ++round) {
    const std::size_t pongs = Received<q9::SendTime>(player, 0, 3).size();
    q9::SendTime ping;
    ping.set_type(q9::SendTime::PING);
    ping.set_ping_time(round);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(player.SendBinary(Framed(3, 0, 3, ping)));
    if (!zeb_test::WaitUntil([&] { return Received<q9::SendTime>(player, 0, 3).size() > pongs; })) continue;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  const double worst = latencies_ms.empty() ? 0 : *std::max_element(latencies_ms.begin(), latencies_ms.end());
  std::cout << "[flood] frames sent " << sent_frames << ", closed " << closes << " times (last " << close_code
            << "); RSS KiB before " << baseline << " peak " << peak << " after " << after << "; heartbeats "
            << beats_during << "; pings answered afterwards " << latencies_ms.size() << " of 10, worst reply "
            << worst << " ms; output bytes " << output_growth << std::endl;

  EXPECT_GT(sent_frames, 0);
  EXPECT_GT(beats_during, 0) << "the indexer link beats on";
  EXPECT_EQ(latencies_ms.size(), 10u);
  // AddressSanitizer keeps freed blocks in quarantine (256 MB by default), so
  // the resident size of an agent built with it follows the churn, not what
  // the queue holds; the read queue's unit tests count its bytes there.
  if (!zeb_test::kUnderAddressSanitizer) {
    EXPECT_LT(peak - baseline, 64 * 1024) << "the read queue is bounded";
    EXPECT_LE(after, baseline + 16 * 1024) << "memory comes back";
  }
  // A closed link overran (the overrun line is paced, so it is there once at
  // least), and an overrun closed the link.
  if (closes > 0) {
    EXPECT_GT(overrun_lines, 0u) << "the flooder's link was closed for another reason (last " << close_code << ")";
  } else {
    EXPECT_EQ(overrun_lines, 0u) << "a link that overran is closed";
  }
  // The read path's lines are paced; each connection of the flooder still
  // has its open and close lines.
  EXPECT_LT(output_growth, 64 * 1024 + static_cast<std::uintmax_t>(closes) * 1024);
  EXPECT_FALSE(player.WaitClosed(std::chrono::milliseconds(1)).has_value());

  peers.indexer.Signal();
  const zeb_test::ExitStatus status = peers.agent->WaitExit();
  EXPECT_TRUE(status.ended && status.exited && status.code == 0) << peers.sandbox.RuntimeLog();
  EXPECT_NE(peers.sandbox.RuntimeLog().find("QuitGame success,close process"), std::string::npos);
  EXPECT_EQ(peers.agent->Stderr().find("thread pool"), std::string::npos) << peers.agent->Stderr();
  game.EndGame();
}

// Connections with a wrong play token, many at a time: each is answered with
// the close the clients know ("Server stopping"), and together they cost the
// log only a line a second.
TEST_F(AgentStartOrder, RefusedConnectionsCostTheLogLittle) {
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port))};
  AgentAgainstPeers peers(script);
  GameSandbox game(peers, "");
  peers.Start({{"DISPLAY", display}});
  const auto reply = StartReply(peers);
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  ASSERT_FALSE(reply->play_token().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uintmax_t output_before = hostile::OutputBytes(peers);
  const auto window_start = std::chrono::steady_clock::now();

  constexpr int kAttempts = 3000;  // a few seconds of refusals
  hostile::HostilePlayer knocker("knock", ws_port, "/?sid=4242&playToken=" + reply->play_token() + "0",
                                 {std::to_string(kAttempts), "20"});
  const std::vector<double> knocks = knocker.Result();
  const double refused = knocks[0];
  const double seconds = knocks[1];
  // The last refusals' lines may still be on their way to the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::uintmax_t output_growth = hostile::OutputBytes(peers) - output_before;
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  const double per_refusal = refused > 0 ? static_cast<double>(output_growth) / refused : 0;
  const double per_second = seconds > 0 ? refused / seconds : 0;
  std::cout << "[refusals] " << refused << " in " << seconds << " s (" << per_second << "/s); output bytes "
            << output_growth << ", " << per_refusal << " per refusal, "
            << (seconds > 0 ? output_growth / seconds * 60 / 1024 : 0) << " KiB per minute at that rate" << std::endl;

  EXPECT_EQ(refused, kAttempts);
  // A few summary lines a second at most over the whole measured window (the
  // refusals, the token checks, the websocket library's own lines and the
  // agent's usual lines), each gate's first line coming at once: some 1.2 KiB
  // a second where every refusal used to write 870 bytes.
  const std::string log = peers.sandbox.RuntimeLog();
  EXPECT_LT(output_growth, static_cast<std::uintmax_t>((window + 2) * 3072))
      << log.substr(log.size() > 8192 ? log.size() - 8192 : 0);
  EXPECT_NE(log.find("Token verification failed"), std::string::npos);
  EXPECT_TRUE(peers.agent->Running());
  game.EndGame();
}

// A player holding the play token whose connections open and close over
// and over (a page reloading in a loop, a broken client): the agent takes
// each and its lines go through the same pacing as the refusals'.
TEST_F(AgentStartOrder, ReconnectingTokenHoldersCostTheLogLittle) {
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port))};
  AgentAgainstPeers peers(script);
  GameSandbox game(peers, "");
  peers.Start({{"DISPLAY", display}});
  const auto reply = StartReply(peers);
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  ASSERT_FALSE(reply->play_token().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uintmax_t output_before = hostile::OutputBytes(peers);
  const auto window_start = std::chrono::steady_clock::now();

  constexpr int kConnections = 1500;
  hostile::HostilePlayer reloader("reconnect", ws_port, "/?sid=4242&playToken=" + reply->play_token(),
                                  {std::to_string(kConnections), "10"});
  const std::vector<double> result = reloader.Result();
  const double opened = result[0];
  const double seconds = result[1];
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::uintmax_t output_growth = hostile::OutputBytes(peers) - output_before;
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  std::cout << "[reconnects] " << opened << " in " << seconds << " s; output bytes " << output_growth << ", "
            << (opened > 0 ? static_cast<double>(output_growth) / opened : 0) << " per connection" << std::endl;

  EXPECT_EQ(opened, kConnections);
  const std::string log = peers.sandbox.RuntimeLog();
  EXPECT_LT(output_growth, static_cast<std::uintmax_t>((window + 2) * 3072))
      << log.substr(log.size() > 16384 ? log.size() - 16384 : 0);
  EXPECT_NE(log.find("Token verification successful!"), std::string::npos);
  // The player is served as before.
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(player.Connect(ws_port, "/?sid=4242&playToken=" + reply->play_token()));
  ASSERT_TRUE(player.SendBinary(Framed(3, 4, 0, q9::RTCWebrtcAskOffer())));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::RTCWebrtcSendSDP>(player, 4, 1).empty(); }));
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  ASSERT_TRUE(player.SendBinary(Framed(3, 0, 3, ping)));
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::SendTime>(player, 0, 3).empty(); }));
  game.EndGame();
}

}  // namespace
