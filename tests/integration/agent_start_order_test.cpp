// The real agent executable on the start road: the indexer's start order, its
// configured python3 script, its own game start manager with the game process
// monitor and the loop-back RTC engine beside it, the test game as the game
// on a private Xvfb server, the reply with the play token at the indexer
// stand-in, a player over the local websocket (bad frames refused, the player
// served on), and the stop order that ends the agent with exit code 0.
// A start that cannot work (the game's program missing, a display that does
// not answer, no display) is answered as a start failure with no token and
// its reason in the log, while the agent serves on. Hostile players (floods,
// refused and reconnecting connections, bare connections at the usual
// open-files limit or reopened from forty addresses as a player joins,
// players who stop reading, a stuck link at the stop) meet the agent's
// bounds while the other player is served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <google/protobuf/unknown_field_set.h>

#include "GSM_GS.pb.h"
#include "GS_CLIENT.pb.h"
#include "platform/process_spawn.h"
#include "protocol_common.pb.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "support/agent_start_order.h"
#include "support/broken_bodies.h"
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
namespace nux = NUX::PROTOCOLS;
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

// The agent on a display with game 812 installed, the indexer's part played
// by `script` (the start order among its opening frames), and its answer to
// the start order once one came; the games it started end with it.
struct DemoSession {
  DemoSession(zeb_net_test::StandInScript script, const std::string& display,
              const std::function<void(AgentAgainstPeers&)>& before_start = {})
      : peers(std::move(script)), game(peers, "") {
    if (before_start) before_start(peers);
    peers.Start({{"DISPLAY", display}});
    reply = StartReply(peers);
  }
  ~DemoSession() { game.EndGame(); }

  AgentAgainstPeers peers;
  GameSandbox game;
  std::optional<q9::StartAppStream_R> reply;
};

// The indexer's part that sends `order` once the agent's link opens.
zeb_net_test::StandInScript SendingOrder(const q9::StartAppStream& order) {
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, order)};
  return script;
}

// An agent started on its own display, its players' websocket on a port
// reserved for the test.
class AgentStartOrder : public AgentOnItsOwnDisplay {
 protected:
  // The indexer's script: the demo start order on the test's port, and
  // `on_signal` when the test signals.
  zeb_net_test::StandInScript DemoScript(std::vector<std::string> on_signal = {}) const {
    zeb_net_test::StandInScript script;
    script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port))};
    script.send_on_signal = std::move(on_signal);
    return script;
  }

  // Starts the agent of `peers` on the test's display (behind `launch`'s
  // launcher, if any); the play token of its start reply, empty without one.
  std::string StartForToken(AgentAgainstPeers& peers, const zeb_test::AgentLaunch& launch = {}) const {
    peers.agent = std::make_unique<zeb_test::AgentProcess>(
        peers.sandbox, zeb_test::IdleArgs(peers.sandbox, kContainerId), zeb_test::Env{{"DISPLAY", display}}, launch);
    const auto reply = StartReply(peers);
    return reply ? reply->play_token() : std::string();
  }

  // A player on a link of its own that has asked for an offer and got it,
  // which makes the websocket the player link.
  bool OfferedPlayer(zeb_test::WebsocketTestClient& player, const std::string& token) const {
    return player.Connect(ws_port, "/?sid=4242&playToken=" + token) &&
           player.SendBinary(Framed(3, 4, 0, q9::RTCWebrtcAskOffer())) &&
           zeb_test::WaitUntil([&] { return !Received<q9::RTCWebrtcSendSDP>(player, 4, 1).empty(); });
  }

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

// ---- orders that must start nothing, and one that must start ----

// A port another process listens on: every address, as a stray server holds it.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin6_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

struct OrderOutcome {
  const char* name;
  std::function<void(q9::StartAppStream&)> change;
  int error_code;
  const char* err_msg;
  const char* line;  // in the runtime log
};

void PrintTo(const OrderOutcome& c, std::ostream* out) { *out << c.name; }

class AgentStartOrderOutcome : public AgentStartOrder, public ::testing::WithParamInterface<OrderOutcome> {};

// A refused order is answered before its environment script runs or its game
// starts; an order of VP8 pictures is served as H.264.
TEST_P(AgentStartOrderOutcome, IsAnsweredWithItsCodeAndARefusedOneStartsNothing) {
  const OrderOutcome& c = GetParam();
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  q9::StartAppStream order = DemoStartOrder(ws_port);
  c.change(order);
  if (order.rtc_spec().signal_ws_port() == 0) order.mutable_rtc_spec()->set_signal_ws_port(held.port());
  DemoSession session(SendingOrder(order), display);
  const auto& [peers, game, reply] = session;
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  EXPECT_EQ(reply->error_code(), c.error_code) << reply->err_msg();
  EXPECT_EQ(reply->err_msg(), c.err_msg);
  ASSERT_TRUE(peers.sandbox.WaitForLog(c.line)) << peers.sandbox.RuntimeLog();
  const std::string log = peers.sandbox.RuntimeLog();
  if (c.error_code == 0) {
    EXPECT_FALSE(reply->play_token().empty());
    EXPECT_NE(game.ScriptCalls().find(R"("do": "init")"), std::string::npos);
  } else {
    EXPECT_FALSE(reply->has_play_token());
    EXPECT_EQ(game.ScriptCalls(), "");
    EXPECT_EQ(log.find("[StartGame] Prepare game environment"), std::string::npos) << log;
    EXPECT_TRUE(game.GameProcesses().empty());
    EXPECT_TRUE(peers.agent->Running());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, AgentStartOrderOutcome,
    ::testing::Values(
        OrderOutcome{"HeldPlayerPort", [](q9::StartAppStream& o) { o.mutable_rtc_spec()->set_signal_ws_port(0); },
                     116001, "Unknown error", "websocket server: cannot listen on port "},
        OrderOutcome{"SessionIdZero", [](q9::StartAppStream& o) { o.set_sid(0); }, 116008, "Encoder parameter error",
                     "[StartGame] start order refused, cid = 0, allowed: above 0"},
        OrderOutcome{"SessionIdNegative", [](q9::StartAppStream& o) { o.set_sid(-5); }, 116008,
                     "Encoder parameter error", "[StartGame] start order refused, cid = -5, allowed: above 0"},
        OrderOutcome{"Vp8AsH264",
                     [](q9::StartAppStream& o) { o.mutable_encode_spec(0)->set_enc_format(q9::STREAM_ENC_FORMAT_VP8); },
                     0, "ok", "[StartGame]Game start OK, gameid = 812"}),
    [](const ::testing::TestParamInfo<OrderOutcome>& info) { return std::string(info.param.name); });

// Every text of an order may be a megabyte: each log line shows its
// beginning only (the user id, which every line carries, a short one), so
// such an order costs the log a few lines' worth more than a usual one. A
// big folder name goes through the environment script to a start that finds
// no game; big texts elsewhere go into a start that succeeds.
TEST_F(AgentStartOrder, BigTextsOfAnOrderWriteASmallLog) {
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    std::function<void(q9::StartAppStream&)> fill;
    const char* last_line;  // the start has run its course once it is in the log
  };
  const Case cases[] = {
      {"every text but the folder",
       [&big](q9::StartAppStream& o) {
         auto* app = o.mutable_start_app_spec();
         for (auto* text : {app->mutable_cfg_pkg_md5(), app->mutable_graphics_quality(),
                            app->mutable_start_app_param(), app->mutable_launcher_name(),
                            app->mutable_game_language(), app->mutable_app_type(), app->mutable_oss_cdn_url(),
                            app->mutable_exe_args(), o.mutable_user_spec()->mutable_user_id(),
                            o.mutable_server_spec()->mutable_timezone(),
                            o.mutable_server_spec()->mutable_server_language(),
                            o.mutable_server_spec()->mutable_evn_spec(), o.mutable_rtc_spec()->mutable_rtc_config()}) {
           *text = big;
         }
       },
       "[StartGame] send msg to indexer: "},
      {"the folder", [&big](q9::StartAppStream& o) { o.mutable_start_app_spec()->set_install_dir(big); },
       "[StartGame] send msg to indexer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q9::StartAppStream order = DemoStartOrder(ws_port);
    c.fill(order);
    DemoSession session(SendingOrder(order), display);
    const AgentAgainstPeers& peers = session.peers;
    ASSERT_TRUE(session.reply.has_value()) << peers.sandbox.RuntimeLog().substr(0, 65536);
    ASSERT_TRUE(peers.sandbox.WaitForLog(c.last_line));
    const std::uintmax_t written = hostile::OutputBytes(peers);
    std::cout << "[big texts] " << c.name << ": " << written << " bytes of output" << std::endl;
    EXPECT_LT(written, 256u * 1024) << peers.sandbox.RuntimeLog().substr(0, 65536);
  }
}

// A token holder floods the agent with frames that carry large texts of
// its own (private messages and SDK actions for the game, commands, device
// states, an input method's name, SDP answers, a user id): the log gives each
// frame a few lines with the texts cut or given by size and kind, never the
// texts themselves, and the user id the context's reset names is cut and
// escaped. The figures go to the test's output.
TEST_F(AgentStartOrder, PayloadFloodsCostTheLogAFewLinesPerFrame) {
  zeb_net_test::StandInScript script = SendingOrder(DemoStartOrder(ws_port));
  script.send_on_signal = {Framed(2, 0, 1, SessionOverStop())};
  DemoSession session(script, display);
  const auto& [peers, game, reply] = session;
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  ASSERT_FALSE(reply->play_token().empty());

  // The mark and the binary bytes lie beyond any cut's first bytes.
  const std::string binary("\x01\x02\x1b\x7f\xfe\xff", 6);
  const auto peer_text = [&binary](std::size_t size) {
    std::string text = std::string(200, 't') + "PEER-TEXT-MARK" + binary;
    return text + std::string(size > text.size() ? size - text.size() : 0, 't');
  };
  const std::string payload = peer_text(60 * 1024);
  q9::SendMsg message;
  message.mutable_header()->set_send_to(q9::SendMsg::MsgHeader::APP);
  message.set_payload(payload);
  nux::GameSDKAction action;
  action.set_user_id("player");
  action.set_sdk_action(payload);
  nux::SendCmd command;
  for (auto* text : {command.mutable_action(), command.mutable_txid(), command.mutable_producer(),
                     command.mutable_data()}) {
    *text = peer_text(15 * 1024);
  }
  q9::DeviceStatusSync status;
  for (int i = 0; i < 100; ++i) {
    auto* device = status.add_device_status_list();
    device->set_device_uuid(peer_text(210));
    device->set_device_type(q9::KEYBOARD);
  }
  q9::IMESelect select;
  select.set_msg_type(q9::IMESelect::REQ);
  select.mutable_input_method()->set_input_method_str(peer_text(15 * 1024));
  q9::RTCWebrtcSendSDP answer;
  answer.set_sdp_type(q9::RTCWebrtcSendSDP::Answer);
  answer.set_sdp("v=0\r\n" + peer_text(60 * 1024));
  nux::GSMSetUserInfo user;
  user.set_user_id(binary + std::string(300, '\x80') + peer_text(60000));
  struct Case {
    const char* name;
    std::string frame;
    const char* per_frame_line;  // written once for each frame the agent handled
    std::size_t bytes_per_frame = 2048;
  } cases[] = {{"SendMsg", Framed(3, 3, 0, message), "[MSGSDK] send msg: "},
               {"SDK action", Framed(3, 10, 13, action), "sdk action:"},
               // Seven lines a command, two of them with its three texts cut.
               {"SendCmd", Framed(3, 10, 14, command), "SendCmd:action: ", 4096},
               {"DeviceStatusSync", Framed(3, 1, 1, status), "[INPUT-STATUS]"},
               {"IMESelect", Framed(3, 5, 1, select), "[IME] IMESelect,msg_type: REQ"},
               {"SDP answer", Framed(3, 4, 1, answer), "websocket server: recv answer, "},
               {"GSMSetUserInfo", Framed(3, 10, 9, user), "invoke func:ClientContext::DoSetUser fin."}};
  // The texts no log line may carry: the mark and each binary byte.
  std::vector<std::string> raw = {"PEER-TEXT-MARK"};
  for (const char byte : binary) raw.emplace_back(1, byte);
  std::vector<std::string> followed = raw;
  for (const Case& c : cases) followed.emplace_back(c.per_frame_line);
  LogFollower log(peers.sandbox, followed);
  log.Read();
  zeb_test::TempFolder frames("zeb-flood");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t handled_before = log.Count(c.per_frame_line);
    hostile::OutputMeter output(peers);
    const std::string frame_file = frames.File("frame");
    zeb_test::WriteFile(frame_file, c.frame);
    const auto started = std::chrono::steady_clock::now();
    hostile::HostilePlayer flooder("flood", ws_port, "/?sid=4242&playToken=" + reply->play_token(),
                                   {"0", "2", "@" + frame_file});
    // The logs are read as they grow, and for a while after the flood: its
    // last frames' lines may still be on their way to the files.
    std::optional<std::chrono::steady_clock::time_point> flood_end;
    for (int round = 0; round < 1500 && (!flood_end || std::chrono::steady_clock::now() - *flood_end <
                                                           std::chrono::milliseconds(1500));
         ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      output.Poll();
      log.Read();
      if (!flood_end && flooder.Done()) flood_end = std::chrono::steady_clock::now();
    }
    const std::vector<double> flood = flooder.Result();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::uintmax_t growth = output.Written();
    const std::size_t handled = log.Count(c.per_frame_line) - handled_before;
    std::cout << "[payload flood] " << c.name << ": " << flood[0] << " frames sent, " << handled << " handled; "
              << growth << " bytes of output in " << seconds << " s (" << growth / seconds / 1e6 << " MB/s, "
              << (handled > 0 ? growth / handled : 0) << " a frame)" << std::endl;
    EXPECT_GT(handled, 0u);
    for (const std::string& text : raw) EXPECT_EQ(log.Count(text), 0u) << zeb_test::Hex(text);
    EXPECT_LT(growth, 16 * 1024 + handled * c.bytes_per_frame);
  }
  EXPECT_TRUE(peers.agent->Running());

  // The stop order resets the player's context, whose line names the user id
  // the last GSMSetUserInfo set: cut, its bytes escaped.
  peers.indexer.Signal();
  ASSERT_TRUE(peers.sandbox.WaitForLog("ResetCC userId:")) << peers.sandbox.RuntimeLog().substr(0, 65536);
  const std::string text = peers.sandbox.RuntimeLog();
  const std::size_t at = text.rfind("ResetCC userId:");
  const std::string line = text.substr(at, text.find('\n', at) - at);
  std::cout << "[payload flood] ResetCC line: " << line.size() << " bytes" << std::endl;
  EXPECT_LT(line.size(), 1024u);
  EXPECT_NE(line.find("\\x01\\x02\\x1b\\x7f\\xfe\\xff\\x80"), std::string::npos) << line.substr(0, 1024);
  EXPECT_NE(line.find("(cut, 60306 bytes)"), std::string::npos) << line.substr(0, 1024);
  log.Read();
  for (const std::string& raw_text : raw) EXPECT_EQ(log.Count(raw_text), 0u) << zeb_test::Hex(raw_text);
}

// ---- changes of a running stream ----

nux::GSMStartStreaming StreamingRequest(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  nux::GSMStartStreaming request;
  request.set_cid(kStartOrderSid);
  request.set_game_id(812);
  auto* s = request.mutable_media_settings();
  s->set_image_width(width);
  s->set_image_height(height);
  s->set_max_width(1920);
  s->set_max_height(1080);
  s->set_video_fps(fps);
  s->set_video_bit_rate(4000);
  s->set_video_max_bit_rate(8000);
  s->set_bitrate_ctl(nux::VBR);
  s->set_enc_format(q9::STREAM_ENC_FORMAT_H264);
  return request;
}

q9::UpdateStream Update(std::int64_t sid, int width, int height, int fps, int kbps) {
  q9::UpdateStream update;
  update.set_sid(sid);
  auto* spec = update.add_encode_spec();
  spec->set_enc_format(q9::STREAM_ENC_FORMAT_H264);
  spec->set_reso_width_default(width);
  spec->set_reso_height_default(height);
  spec->set_reso_fps_default(fps);
  spec->set_reso_bitrate_default(kbps);
  spec->set_reso_bitrate_max(kbps);
  return update;
}

// The player's encoder changes and streaming requests and the indexer's
// stream updates outside the start order's bounds are refused, and the
// player's encoder hears of none of them; a streaming request that changes
// nothing keeps the running channel, and a change within the bounds still
// reaches the encoder.
TEST_F(AgentStartOrder, ChangesOutsideTheBoundsLeaveTheRunningStreamAsItIs) {
  struct UpdateCase {
    q9::UpdateStream update;
    int error_code;
  };
  const UpdateCase updates[] = {{Update(1, 100000, 100000, 60, 4000), 116008},
                                {Update(2, 1280, 720, 10000, 4000), 116008},
                                {Update(3, 1280, 720, 60, 2147483647), 116008},
                                {Update(4, 0, 0, 60, 4000), 116008},
                                {Update(5, -1280, 720, -60, -4000), 116008},
                                {Update(6, 1280, 720, 30, 3000), 0}};
  zeb_net_test::StandInScript script = SendingOrder(DemoStartOrder(ws_port));
  for (const UpdateCase& c : updates) script.send_on_signal.push_back(Framed(2, 0, 5, c.update));
  // The encoder runtime beside the agent: the player's channel encodes.
  DemoSession session(script, display, [](AgentAgainstPeers& peers) {
    const fs::path runtime = ZEB_ENCODER_RUNTIME_PATH;
    fs::copy_file(runtime, peers.sandbox.Executable().parent_path() / runtime.filename());
  });
  const auto& [peers, game, reply] = session;
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  ASSERT_FALSE(reply->play_token().empty());
  const pid_t agent = peers.agent->pid();

  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(player.Connect(ws_port, "/?sid=4242&playToken=" + reply->play_token()));
  ASSERT_TRUE(player.SendBinary(Framed(3, 10, 7, StreamingRequest(1280, 720, 60))));
  ASSERT_TRUE(peers.sandbox.WaitForLog("[GameServer::DoClientOnlineFirst]Setting video stream channel fin..."))
      << peers.sandbox.RuntimeLog();
  const long baseline = hostile::RssKiB(agent);

  // Each refusal is a paced line; the first comes at once.
  const auto modify = [](std::function<void(q9::ModifyVideoEnc&)> fill) {
    q9::ModifyVideoEnc change;
    fill(change);
    return Framed(3, 2, 2, change);
  };
  const std::string refused[] = {
      modify([](auto& c) { c.set_image_width(16384), c.set_image_height(16384); }),
      modify([](auto& c) { c.set_image_width(100000), c.set_image_height(100000); }),
      modify([](auto& c) { c.set_video_fps(1000000); }),
      modify([](auto& c) { c.set_video_bit_rate(2147483647), c.set_video_max_bit_rate(2147483647); }),
      modify([](auto& c) { c.set_image_width(0), c.set_image_height(0); }),
      Framed(3, 10, 7, StreamingRequest(16384, 16384, 60)),
      Framed(3, 10, 7, StreamingRequest(1280, 720, 1000000)),
  };
  for (const std::string& frame : refused) ASSERT_TRUE(player.SendBinary(frame));
  EXPECT_TRUE(peers.sandbox.WaitForLog("[cc] encoder change refused, the stream is unchanged: image_width = 16384"))
      << peers.sandbox.RuntimeLog();
  // Unchanged requests, whole or naming only the picture: the channel runs on.
  nux::GSMStartStreaming picture_only;
  picture_only.set_cid(kStartOrderSid);
  picture_only.set_game_id(812);
  picture_only.mutable_media_settings()->set_image_width(1280);
  picture_only.mutable_media_settings()->set_image_height(720);
  picture_only.mutable_media_settings()->set_video_fps(60);
  for (const auto& unchanged : {StreamingRequest(1280, 720, 60), picture_only}) {
    ASSERT_TRUE(player.SendBinary(Framed(3, 10, 7, unchanged)));
  }
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    return zeb_test::CountOccurrences(peers.sandbox.RuntimeLog(), "keeps streaming, changed in place") == 2;
  }));

  peers.indexer.Signal();
  std::map<std::int64_t, q9::UpdateStream_R> answers;
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    for (const std::string& frame : peers.indexer.Frames()) {
      if (Ids(frame) != std::make_tuple(2, 0, 5)) continue;
      q9::UpdateStream_R answer;
      answer.ParseFromString(frame.substr(14));
      answers[answer.sid()] = answer;
    }
    return answers.size() == std::size(updates);
  })) << answers.size();
  for (const UpdateCase& c : updates) {
    const q9::UpdateStream_R& answer = answers[c.update.sid()];
    EXPECT_EQ(answer.error_code(), c.error_code) << c.update.sid();
    if (c.error_code == 0) {
      EXPECT_EQ(answer.error_msg(), "update success");
    } else {
      EXPECT_EQ(answer.error_msg().rfind("Encoder parameter error: ", 0), 0u) << answer.error_msg();
    }
  }
  EXPECT_TRUE(peers.sandbox.WaitForLog("UpdateStream refused, the stream is unchanged: "));

  // A change within the bounds reaches the encoder; none of the refused did.
  ASSERT_TRUE(player.SendBinary(modify([](auto& c) { c.set_image_width(960), c.set_image_height(540); })));
  ASSERT_TRUE(peers.sandbox.WaitForLog("ModifyEncSize, newSize = 960 x 540")) << peers.sandbox.RuntimeLog();
  const std::string log = peers.sandbox.RuntimeLog();
  EXPECT_EQ(zeb_test::CountOccurrences(log, "ModifyEncSize, newSize = "), 1u) << log;
  EXPECT_EQ(log.find("ModifyFPS,fps change"), std::string::npos) << log;
  EXPECT_EQ(log.find("ModifyBitRate = "), std::string::npos) << log;
  EXPECT_EQ(log.find("remove video channel account:"), std::string::npos) << log;
  EXPECT_TRUE(peers.agent->Running());
  if (!zeb_test::kUnderAddressSanitizer) EXPECT_LT(hostile::RssKiB(agent) - baseline, 128 * 1024);
}

// A player's frames whose bodies begin with a whole message and then break
// off (the four faults in turn) change nothing: the encoder keeps its
// picture, the stream its request, the delay test and the channel choice
// stay as they were, no work item is posted and nothing is answered; each
// costs the log one line naming its kind, its size and the player. The same
// messages whole are then applied.
TEST_F(AgentStartOrder, FramesWhoseBodiesDoNotParseChangeNothing) {
  DemoSession session(SendingOrder(DemoStartOrder(ws_port)), display, [](AgentAgainstPeers& peers) {
    const fs::path runtime = ZEB_ENCODER_RUNTIME_PATH;
    fs::copy_file(runtime, peers.sandbox.Executable().parent_path() / runtime.filename());
  });
  const auto& [peers, game, reply] = session;
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  ASSERT_FALSE(reply->play_token().empty());
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(player.Connect(ws_port, "/?sid=4242&playToken=" + reply->play_token()));
  ASSERT_TRUE(player.SendBinary(Framed(3, 10, 7, StreamingRequest(1280, 720, 60))));
  ASSERT_TRUE(peers.sandbox.WaitForLog("[GameServer::DoClientOnlineFirst]Setting video stream channel fin..."))
      << peers.sandbox.RuntimeLog();

  q9::TestMsg test;
  test.set_type(q9::TestMsg::DELAY_TEST);
  test.set_status(false);
  q9::ModifyVideoEnc smaller;
  smaller.set_image_width(960);
  smaller.set_image_height(540);
  q9::SendMsg message;
  message.mutable_header()->set_send_to(q9::SendMsg::MsgHeader::APP);
  message.set_payload("to the game");
  q9::RTCWebrtcSendSDP answer;
  answer.set_sdp_type(q9::RTCWebrtcSendSDP::Answer);
  answer.set_sdp("v=0");
  q9::IMERequireList list;
  list.set_msg_type(q9::IMERequireList::REQ);
  q9::IMESelect select;
  select.set_msg_type(q9::IMESelect::REQ);
  select.mutable_input_method()->set_input_method_str("pinyin");
  nux::GSMSetUserInfo user;
  user.set_user_id("player");
  nux::GameSDKAction action;
  action.set_sdk_action(R"({"action":"Camera","data":{"op":1,"code":0}})");
  nux::SendCmd command;
  command.set_action("act");
  q9::ChannelSelect data_channel;
  data_channel.set_channel_type(q9::ChannelSelect::DATA_CHANNEL);
  struct Case {
    const char* kind;
    int major;
    int minor;
    std::string whole;
    const char* applied;  // the line the message writes when it is applied
  };
  const Case cases[] = {
      {"TestMsg", 0, 4, test.SerializeAsString(), "[DELAY] delay testing(SEI) "},
      {"ModifyVideoEnc", 2, 2, smaller.SerializeAsString(), "ModifyEncSize, newSize = "},
      {"SendMsg", 3, 0, message.SerializeAsString(), "func:ClientContext::PrivateMsg"},
      {"RTCWebrtcSendSDP", 4, 1, answer.SerializeAsString(), "func:ClientContext::HandleSDPMsg"},
      {"IMERequireList", 5, 0, list.SerializeAsString(), "func:ClientContext::DoIMERequireList"},
      {"IMESelect", 5, 1, select.SerializeAsString(), "func:ClientContext::DoIMESelect"},
      {"GSMStartStreaming", 10, 7, StreamingRequest(960, 540, 30).SerializeAsString(), "Recv Streaming Req 01: "},
      {"GSMSetUserInfo", 10, 9, user.SerializeAsString(), "func:ClientContext::DoSetUser"},
      {"GameSDKAction", 10, 13, action.SerializeAsString(), "func:ClientContext::OnUpAction"},
      {"SendCmd", 10, 14, command.SerializeAsString(), "func:ClientContext::OnSendCmd"},
      // Last: applied, it takes the player's replies off the websocket.
      {"ChannelSelect", 0, 6, data_channel.SerializeAsString(), "[SelectChannel] "},
  };
  const std::string log_before = peers.sandbox.RuntimeLog();
  const std::size_t streaming_replies = Received<nux::GSMStartStreaming_R>(player, 10, 7).size();
  std::vector<std::string> dropped_lines;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string body = zeb_test::BrokenBodies(c.whole)[i % 4].body;
    dropped_lines.push_back(std::string("[ClientContext] ") + c.kind + " of " + std::to_string(body.size()) +
                            " bytes dropped whole, its body does not parse, player:");
    ASSERT_TRUE(player.SendBinary(FramedBody(3, c.major, c.minor, body)));
  }
  // The read thread takes a link's frames in order: once the ping after them
  // is answered on the websocket they have all been handled, and the
  // channel choice was not applied.
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  ASSERT_TRUE(player.SendBinary(Framed(3, 0, 3, ping)));
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::SendTime>(player, 0, 3).empty(); }));
  ASSERT_TRUE(peers.sandbox.WaitForLog(dropped_lines.back())) << peers.sandbox.RuntimeLog();
  const std::string log = peers.sandbox.RuntimeLog();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ(zeb_test::CountOccurrences(log, cases[i].applied),
              zeb_test::CountOccurrences(log_before, cases[i].applied));
    EXPECT_EQ(zeb_test::CountOccurrences(log, dropped_lines[i]), 1u);
  }
  EXPECT_TRUE(Received<q9::TestMsg>(player, 0, 4).empty());
  EXPECT_EQ(Received<nux::GSMStartStreaming_R>(player, 10, 7).size(), streaming_replies);
  EXPECT_TRUE(Received<q9::IMERequireList>(player, 5, 0).empty());
  EXPECT_TRUE(Received<q9::IMESelect>(player, 5, 1).empty());
  EXPECT_TRUE(Received<nux::GSMSetUserInfo_R>(player, 10, 9).empty());

  // Whole, the same messages are applied.
  for (const Case& c : cases) ASSERT_TRUE(player.SendBinary(FramedBody(3, c.major, c.minor, c.whole)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_TRUE(zeb_test::WaitUntil([&] {
      return zeb_test::CountOccurrences(peers.sandbox.RuntimeLog(), c.applied) >
             zeb_test::CountOccurrences(log_before, c.applied);
    }));
  }
  EXPECT_TRUE(peers.agent->Running());
}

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

// ---- bounds on what players may take ----

// An agent started as the usual hosts start it, at 1024 open files (hard and
// soft alike), and 1100 bare connections from thirty addresses: the players'
// server holds no more than its bound of them and cuts the rest at once, its
// accept loop does not spin, the agent keeps well clear of its limit, and the
// player on its link is served, offers included, as is the indexer link.
TEST_F(AgentStartOrder, BareConnectionsAtTheUsualLimitAreCutAndThePlayerIsStillServed) {
  constexpr int kBare = 1100;
  constexpr std::size_t kHeldBound = 256;  // the players' server's bound in all
  AgentAgainstPeers peers(DemoScript());
  GameSandbox game(peers, "");
  zeb_test::AgentLaunch launch;
  launch.launcher = {"prlimit", "--nofile=1024:1024", "--"};
  const std::string token = StartForToken(peers, launch);
  ASSERT_FALSE(token.empty()) << peers.sandbox.RuntimeLog();
  EXPECT_TRUE(peers.sandbox.WaitForLog("open files limit: 1024"));
  const pid_t agent = peers.agent->pid();
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(OfferedPlayer(player, token));
  const auto offers = [&] { return Received<q9::RTCWebrtcSendSDP>(player, 4, 1).size(); };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long own = hostile::DescriptorCount(agent);
  const double quiet_start = hostile::CpuSeconds(agent);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double quiet_cpu = hostile::CpuSeconds(agent) - quiet_start;
  const std::uintmax_t output_before = hostile::OutputBytes(peers);
  const int beats_before = peers.CountFrames(kHeartbeat);

  hostile::HostilePlayer bare("bare", ws_port, "-", {std::to_string(kBare), "30", "6"});
  ASSERT_TRUE(bare.WaitReport());
  // The bare connections are held now, for a few seconds more.
  const long during = hostile::DescriptorCount(agent);
  const double busy_start = hostile::CpuSeconds(agent);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double busy_cpu = hostile::CpuSeconds(agent) - busy_start;
  const std::size_t pongs = Received<q9::SendTime>(player, 0, 3).size();
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  ASSERT_TRUE(player.SendBinary(Framed(3, 0, 3, ping)));
  const bool ping_answered =
      zeb_test::WaitUntil([&] { return Received<q9::SendTime>(player, 0, 3).size() > pongs; });
  ASSERT_TRUE(player.SendBinary(Framed(3, 4, 0, q9::RTCWebrtcAskOffer())));
  const bool offer_answered = zeb_test::WaitUntil([&] { return offers() == 2; });
  const std::vector<double> result = bare.Result();
  const double closed = result[0];
  const double held = result[1];
  const double failed = result[2];
  const std::uintmax_t output_growth = hostile::OutputBytes(peers) - output_before;
  std::cout << "[bare] " << kBare << " connections: closed at once " << closed << ", held " << held << ", failed "
            << failed << "; agent descriptors " << own << " before, " << during << " during; CPU s in 2 s "
            << quiet_cpu << " quiet, " << busy_cpu << " during; output bytes " << output_growth << std::endl;

  EXPECT_LE(held, kHeldBound);
  EXPECT_GE(closed, kBare - kHeldBound - failed);
  EXPECT_LE(during, own + kHeldBound + 16);
  // An accept loop that spins takes a core the whole time.
  EXPECT_LT(busy_cpu - quiet_cpu, 1.0) << "the accept loop spins";
  EXPECT_TRUE(ping_answered);
  EXPECT_TRUE(offer_answered);
  EXPECT_GT(peers.CountFrames(kHeartbeat), beats_before);
  // The bare connections gone, their descriptors come back.
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return hostile::DescriptorCount(agent) <= own + 8; }))
      << hostile::DescriptorCount(agent) << " descriptors, " << own << " before";
  EXPECT_TRUE(peers.agent->Running());
  game.EndGame();
}

// Bare connections from forty addresses, 32 each (the bound of an address),
// each opened again as soon as the server cuts it, keep every place of the
// players' server taken. The player who leaves and joins again is served
// each time at once, taking the place of a bare connection, and the server
// holds no more connections than its bound.
TEST_F(AgentStartOrder, APlayerJoiningDuringABareFloodFromFortyAddressesIsServed) {
  constexpr std::size_t kHeldBound = 256;  // the players' server's bound in all
  constexpr int kJoins = 5;
  constexpr int kAttemptsPerJoin = 100;  // 200 ms apart: some 20 s at most
  AgentAgainstPeers peers(DemoScript());
  GameSandbox game(peers, "");
  const std::string token = StartForToken(peers);
  ASSERT_FALSE(token.empty()) << peers.sandbox.RuntimeLog();
  const pid_t agent = peers.agent->pid();
  auto player = std::make_unique<zeb_test::WebsocketTestClient>();
  ASSERT_TRUE(OfferedPlayer(*player, token));
  const long own = hostile::DescriptorCount(agent);

  hostile::HostilePlayer flood("bareflood", ws_port, "-", {"40", "32", "120"});
  // Before and after the change alike, the server says so once it is full.
  ASSERT_TRUE(peers.sandbox.WaitForLog("256 connections in all"));
  long most_descriptors = hostile::DescriptorCount(agent);
  struct Join {
    int refused = 0;  // attempts the server cut before the player was served
    bool served = false;
    double seconds = 0;  // from the first attempt to the offer
  };
  std::vector<Join> joins;
  for (int j = 0; j < kJoins; ++j) {
    player.reset();  // the player leaves, then joins again
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Join join;
    const auto first = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < kAttemptsPerJoin && !join.served; ++attempt) {
      player = std::make_unique<zeb_test::WebsocketTestClient>();
      join.served = OfferedPlayer(*player, token);
      most_descriptors = std::max(most_descriptors, hostile::DescriptorCount(agent));
      if (join.served) break;
      ++join.refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    join.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    std::cout << "[join flood] join " << j + 1 << (join.served ? " served" : " NOT served") << " after "
              << join.refused << " refused attempts in " << join.seconds << " s" << std::endl;
    joins.push_back(join);
  }
  // The seated player keeps its link through the flood.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  const bool ping_answered = player && player->SendBinary(Framed(3, 0, 3, ping)) &&
                             zeb_test::WaitUntil([&] { return !Received<q9::SendTime>(*player, 0, 3).empty(); });
  flood.AskToStop();
  const std::vector<double> result = flood.Result();
  std::cout << "[join flood] bare connections opened " << result[0] << ", cut " << result[1] << "; agent descriptors "
            << own << " before, " << most_descriptors << " at most during" << std::endl;

  for (const Join& join : joins) {
    EXPECT_TRUE(join.served);
    // A join waits for no bare connection's handshake limit to pass.
    EXPECT_LE(join.refused, 2);
  }
  EXPECT_TRUE(ping_answered);
  EXPECT_GT(result[1], 0) << "the server never cut a bare connection";
  EXPECT_LE(most_descriptors, own + static_cast<long>(kHeldBound) + 16);
  EXPECT_TRUE(peers.agent->Running());
  game.EndGame();
}

// A player holding the token who stops reading: its websocket pings,
// answered by the server, pile up until its link holds too much and is
// closed (1008); its application pings are answered with the reply's own
// fields only, so a ping of 60 000 bytes gets a pong of a few. Memory stays
// bounded through both floods, and the player, connecting again, is served.
TEST_F(AgentStartOrder, APlayerWhoStopsReadingIsClosedAndMemoryStaysBounded) {
  AgentAgainstPeers peers(DemoScript());
  GameSandbox game(peers, "");
  const std::string token = StartForToken(peers);
  ASSERT_FALSE(token.empty()) << peers.sandbox.RuntimeLog();
  const pid_t agent = peers.agent->pid();
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(OfferedPlayer(player, token));

  q9::SendTime big_ping;
  big_ping.set_type(q9::SendTime::PING);
  big_ping.set_ping_time(7);
  big_ping.GetReflection()->MutableUnknownFields(&big_ping)->AddLengthDelimited(15, std::string(60000, 'u'));
  const std::string big = Framed(3, 0, 3, big_ping);
  ASSERT_TRUE(player.SendBinary(big));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::SendTime>(player, 0, 3).empty(); }));
  std::size_t pong_size = 0;
  for (const auto& message : player.Messages()) {
    if (Ids(message.payload) == std::make_tuple(3, 0, 3)) pong_size = message.payload.size();
  }

  struct Flood {
    const char* name;
    std::string sid;
    std::string what;  // ws_hostile.py's "unread" argument
    double seconds;
  };
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  ping.set_ping_time(1);
  const Flood floods[] = {{"websocket pings", "4242", "ping", 8},
                          {"application pings", "4242", zeb_test::Hex(Framed(3, 0, 3, ping)), 5}};
  struct Outcome {
    long peak_kib = 0;
    std::vector<double> result;  // frames sent, cut (0 or 1)
  };
  std::vector<Outcome> outcomes;
  const long baseline = hostile::RssKiB(agent);
  for (const Flood& flood : floods) {
    hostile::HostilePlayer flooder("unread", ws_port, "/?sid=" + flood.sid + "&playToken=" + token,
                                   {flood.what, std::to_string(flood.seconds)});
    Outcome outcome;
    outcome.peak_kib = baseline;
    while (!flooder.Done()) {
      outcome.peak_kib = std::max(outcome.peak_kib, hostile::RssKiB(agent));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.result = flooder.Result();
    outcomes.push_back(outcome);
  }
  zeb_test::WebsocketTestClient again;
  ASSERT_TRUE(again.Connect(ws_port, "/?sid=4242&playToken=" + token));
  ASSERT_TRUE(again.SendBinary(Framed(3, 0, 3, ping)));
  const bool still_served = zeb_test::WaitUntil([&] { return !Received<q9::SendTime>(again, 0, 3).empty(); });
  const long after = hostile::RssKiB(agent);
  std::cout << "[unread] pong to a " << big.size() << "-byte ping: " << pong_size << " bytes; RSS KiB before "
            << baseline;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    std::cout << "; " << floods[i].name << ": sent " << outcomes[i].result[0] << " frames in at most "
              << floods[i].seconds << " s, cut " << outcomes[i].result[1] << ", peak " << outcomes[i].peak_kib;
  }
  std::cout << "; after " << after << std::endl;

  EXPECT_LT(pong_size, 64u);
  EXPECT_EQ(outcomes[0].result[1], 1) << "the pinging link was not cut";
  EXPECT_TRUE(peers.sandbox.WaitForLog("send queue overrun by the link of session 4242: "));
  EXPECT_NE(peers.sandbox.RuntimeLog().find("; the link is closed with 1008"), std::string::npos);
  // AddressSanitizer keeps freed blocks in quarantine: the resident size of
  // an agent built with it follows the churn, not what the links hold.
  if (!zeb_test::kUnderAddressSanitizer) {
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_LT(outcomes[i].peak_kib - baseline, 64 * 1024) << floods[i].name;
    }
  }
  EXPECT_TRUE(still_served);
  EXPECT_FALSE(again.WaitClosed(std::chrono::milliseconds(1)).has_value());
  game.EndGame();
}

// The stop order while a player's link is stuck (it neither reads nor
// answers the close): from the order on, no new link is taken, and the stuck
// link holds the stop up for about a second, not the library's five.
TEST_F(AgentStartOrder, TheStopOrderWithAStuckLinkIsPromptAndTakesNoLinkAfterIt) {
  AgentAgainstPeers peers(DemoScript({Framed(2, 0, 1, SessionOverStop())}));
  GameSandbox game(peers, "");
  const std::string token = StartForToken(peers);
  ASSERT_FALSE(token.empty()) << peers.sandbox.RuntimeLog();
  hostile::HostilePlayer stuck("stuck", ws_port, "/?sid=4242&playToken=" + token, {"30"});
  ASSERT_TRUE(stuck.WaitReport());

  const auto ordered = std::chrono::steady_clock::now();
  peers.indexer.Signal();
  ASSERT_TRUE(peers.sandbox.WaitForLog("[StopGame] Recv quit zeb message.")) << peers.sandbox.RuntimeLog();
  int attempts = 0;
  int taken = 0;
  while (peers.agent->Running() && attempts < 100) {
    zeb_test::WebsocketTestClient late;
    ++attempts;
    taken += late.Connect(ws_port, "/?sid=4242&playToken=" + token, std::chrono::seconds(2)) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const zeb_test::ExitStatus status = peers.agent->WaitExit();
  const double to_exit = std::chrono::duration<double>(std::chrono::steady_clock::now() - ordered).count();
  const std::string log = peers.sandbox.RuntimeLog();
  const auto order_seen = hostile::LineTime(log, "[StopGame] Recv quit zeb message.");
  const auto server_stopped = hostile::LineTime(log, "websocket server: stop websocket server");
  const double server_span = order_seen && server_stopped ? hostile::LineTimeSpan(*order_seen, *server_stopped) : -1;
  const std::vector<double> upgraded = stuck.Result();
  std::cout << "[stop] stuck link: exit " << to_exit << " s after the order; the order's notice to the players' "
            << "server's end " << server_span << " s; links taken after the order " << taken << " of " << attempts
            << std::endl;

  EXPECT_TRUE(status.ended && status.exited && status.code == 0) << log;
  EXPECT_EQ(upgraded[0], 1);
  EXPECT_EQ(taken, 0);
  ASSERT_GE(server_span, 0) << log;
  // The notice's grace (1 s) and the stuck link's close (1 s); the library's
  // five seconds would make it six.
  EXPECT_LT(server_span, 4.0);
  game.EndGame();
}

}  // namespace
