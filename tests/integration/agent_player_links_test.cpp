// The real agent executable and its players' links, with the test game on a
// private Xvfb server: a link drives only the player of its own session id
// (another session's keys never reach the game, its channel choice changes
// nothing for the player), a player who reconnects is answered on its new
// link, and a player's flood of work never holds back the indexer's stop
// order while memory and threads stay bounded; input frames that would take
// the game seconds never hold the player's link or the stop order, and an
// input body that does not parse moves nothing. The figures go to the test's
// output; for a measurement ZEB_FLOOD_SECONDS lengthens the floods and
// ZEB_FLOOD_ENGINE=webrtc runs them on the real RTC engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "support/agent_start_order.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/reserved_port.h"
#include "support/sanitizer.h"
#include "support/websocket_test_client.h"
#include "zeb_indexer.pb.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"
#include "tests/integration/agent_players.h"

namespace {

using namespace e2e_test;
namespace q9 = Q9::PROTOCOLS;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kScript[] = R"(import sys
sys.stdin.read()
)";
constexpr int kKeyA = 65;
constexpr int kKeyB = 66;
constexpr int kKeyC = 67;
// The work thread's bound of one link's waiting items.
constexpr int kLinkWorkBound = 32;

bool Type(zeb_test::WebsocketTestClient& link, int key) {
  return link.SendBinary(KeyFrame(key, q9::OP_STATE_DOWN)) && link.SendBinary(KeyFrame(key, q9::OP_STATE_UP));
}

// How many of `count` pings the player's link hears answered, one at a time.
int AnsweredPings(zeb_test::WebsocketTestClient& player, int count) {
  int answered = 0;
  for (int round = 0; round < count; ++round) {
    const std::size_t pongs = Received<q9::SendTime>(player, 0, 3).size();
    q9::SendTime ping;
    ping.set_type(q9::SendTime::PING);
    ping.set_ping_time(round);
    if (!player.SendBinary(Framed(3, 0, 3, ping))) continue;
    if (zeb_test::WaitUntil([&] { return Received<q9::SendTime>(player, 0, 3).size() > pongs; },
                            std::chrono::seconds(10))) {
      ++answered;
    }
  }
  return answered;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds until one ping of the player's link is answered; none within `bound`.
std::optional<double> PingAnswerSeconds(zeb_test::WebsocketTestClient& player, std::chrono::seconds bound) {
  const std::size_t pongs = Received<q9::SendTime>(player, 0, 3).size();
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  const auto sent = Clock::now();
  if (!player.SendBinary(Framed(3, 0, 3, ping))) return std::nullopt;
  if (!zeb_test::WaitUntil([&] { return Received<q9::SendTime>(player, 0, 3).size() > pongs; }, bound)) {
    return std::nullopt;
  }
  return SecondsSince(sent);
}

// One input frame of `pairs` left-button clicks (a press and a release
// each): every release waits out the button's minimum hold in the game.
std::string ClickFrame(int pairs) {
  q9::DeviceOpInput input;
  for (int pair = 0; pair < pairs; ++pair) {
    for (const q9::InputOperState state : {q9::OP_STATE_DOWN, q9::OP_STATE_UP}) {
      auto* op = input.add_device_input_list();
      op->set_device_type(q9::MOUSE);
      op->mutable_mouse_op()->set_input_op(q9::DeviceInputMouse::OP_MOUSE_BUTTON_LEFT);
      op->mutable_mouse_op()->set_input_state(state);
    }
  }
  return Framed(3, 1, 2, input);
}

// The agent's lines about its players' links, for a failure's message.
std::string LinkLines(const AgentAgainstPeers& peers) {
  std::istringstream log(peers.sandbox.RuntimeLog());
  std::string lines;
  for (std::string line; std::getline(log, line) && lines.size() < 16384;) {
    if (line.find("websocket") != std::string::npos || line.find("Token") != std::string::npos ||
        line.find("StartGame") != std::string::npos) {
      lines += line.substr(0, 400) + "\n";
    }
  }
  return lines;
}

// The flood's length, 4 s unless the environment asks for a measurement.
double FloodSeconds() {
  const char* asked = std::getenv("ZEB_FLOOD_SECONDS");
  return asked != nullptr && std::atof(asked) > 0 ? std::atof(asked) : 4.0;
}

// The loop-back engine unless the environment asks for the real one.
zeb_test::SandboxEngine FloodEngine() {
  const char* asked = std::getenv("ZEB_FLOOD_ENGINE");
  return asked != nullptr && std::string(asked) == "webrtc" ? zeb_test::SandboxEngine::kWebrtc
                                                            : zeb_test::SandboxEngine::kLoopback;
}

class AgentPlayerLinks : public AgentOnItsOwnDisplay {
 protected:
  void TearDown() override {
    if (!folders_.games.empty()) EndDemoGames(folders_.games);
  }

  // The agent with game 812 (the test game, writing what it is typed into
  // typed_), the monitor and the input library beside it; its start reply's
  // play token.
  std::string StartAgent(AgentAgainstPeers& peers) {
    folders_ = InstallDemoGame(peers, "", "--run-ms=120000 --text-log=" + typed_.string(), kScript);
    const fs::path bin = peers.sandbox.Executable().parent_path();
    fs::copy_file(ZEB_GAME_PROCESS_MONITOR_PATH, bin / fs::path(ZEB_GAME_PROCESS_MONITOR_PATH).filename());
    // The input injection library, so that keys reach the game.
    fs::copy_file(ZEB_DD32_PATH, bin / "DD32.so");
    peers.Start({{"DISPLAY", display}});
    const auto reply = StartReply(peers);
    if (!reply || reply->error_code() != 0 || reply->play_token().empty()) {
      ADD_FAILURE() << "the start failed: " << peers.sandbox.RuntimeLog().substr(0, 20000);
      return {};
    }
    return reply->play_token();
  }
  std::string Typed() const { return fs::exists(typed_) ? zeb_test::ReadFile(typed_) : std::string(); }
  // Session 4242's player connects, asks for an offer and lets the game's
  // output and its own input through with a key-frame request, as a
  // browser's does once its stream runs; its 'a' reached the game.
  void SeatTypingPlayer(AgentAgainstPeers& peers, zeb_test::WebsocketTestClient& player, const std::string& token) {
    ASSERT_TRUE(player.Connect(ws_port_, "/?sid=4242&playToken=" + token)) << LinkLines(peers);
    ASSERT_TRUE(player.SendBinary(Framed(3, 4, 0, q9::RTCWebrtcAskOffer())));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::RTCWebrtcSendSDP>(player, 4, 1).empty(); }));
    ASSERT_TRUE(player.SendBinary(Framed(3, 2, 1, q9::SendTime())));
    ASSERT_TRUE(peers.sandbox.WaitForLog("is raised and has the focus"));
    ASSERT_TRUE(TypeUntilSeen(player, kKeyA, "char:a")) << Typed();
  }
  // Types `key` on `link` until the game wrote `line` (a loaded machine may
  // give the game's window its focus late); false after 30 s.
  bool TypeUntilSeen(zeb_test::WebsocketTestClient& link, int key, const std::string& line) const {
    for (int attempt = 0; attempt < 15; ++attempt) {
      if (!Type(link, key)) return false;
      if (zeb_test::WaitUntil([&] { return Typed().find(line) != std::string::npos; }, std::chrono::seconds(2))) {
        return true;
      }
    }
    return false;
  }

  DemoGameFolders folders_;
  zeb_test::TempFolder game_output_{"zeb-typed"};
  const fs::path typed_ = game_output_.path() / "typed.txt";
  const std::uint16_t ws_port_ = zeb_test::ReservedLoopbackPort();
};

// The player of session 4242 connects, asks for an offer and types; it
// closes its link and connects again with the same sid and token, and its
// pings are answered on the new link. Then links of other session ids with
// the play token type a key and choose the data channel: they are refused,
// their key never reaches the game, and the player's pings are still
// answered on its websocket.
TEST_F(AgentPlayerLinks, AnotherSessionsLinksChangeNothingForThePlayerAndAReconnectIsAnswered) {
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port_))};
  AgentAgainstPeers peers(script);
  const std::string token = StartAgent(peers);
  ASSERT_FALSE(token.empty());
  const std::string own = "/?sid=4242&playToken=" + token;

  auto player = std::make_unique<zeb_test::WebsocketTestClient>();
  ASSERT_TRUE(player->Connect(ws_port_, own));
  ASSERT_TRUE(player->SendBinary(Framed(3, 4, 0, q9::RTCWebrtcAskOffer())));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::RTCWebrtcSendSDP>(*player, 4, 1).empty(); }));
  ASSERT_EQ(AnsweredPings(*player, 1), 1);
  // Its key-frame request lets the game's output, and the player's input,
  // through, as a browser's does once its stream runs.
  ASSERT_TRUE(player->SendBinary(Framed(3, 2, 1, q9::SendTime())));
  ASSERT_TRUE(peers.sandbox.WaitForLog("is raised and has the focus"));
  ASSERT_TRUE(TypeUntilSeen(*player, kKeyA, "char:a")) << "the player's key did not reach the game: " << Typed();

  // A reconnect: the old link closes first, then the new one opens.
  player->Close();
  player = std::make_unique<zeb_test::WebsocketTestClient>();
  ASSERT_TRUE(player->Connect(ws_port_, own));
  const int answered_after_reconnect = AnsweredPings(*player, 5);

  int refused = 0;
  for (const char* sid : {"4243", "0"}) {
    zeb_test::WebsocketTestClient intruder;
    if (!intruder.Connect(ws_port_, std::string("/?sid=") + sid + "&playToken=" + token)) {
      ++refused;
      continue;
    }
    Type(intruder, kKeyB);
    q9::ChannelSelect data_channel;
    data_channel.set_channel_type(q9::ChannelSelect::DATA_CHANNEL);
    intruder.SendBinary(Framed(3, 0, 6, data_channel));
    const auto closed = intruder.WaitClosed(std::chrono::seconds(5));
    refused += closed.has_value() ? 1 : 0;
  }
  const int answered_after_intruders = AnsweredPings(*player, 5);
  // The player's own key after the intruders' shows that the game took keys
  // meanwhile; the intruders' key is not among them.
  ASSERT_TRUE(TypeUntilSeen(*player, kKeyC, "char:c")) << Typed();
  const bool intruders_typed = Typed().find("char:b") != std::string::npos;
  std::cout << "[links] pings answered after a reconnect " << answered_after_reconnect << " of 5; links of other "
            << "sessions refused " << refused << " of 2; their keys typed into the game: "
            << (intruders_typed ? "yes" : "no") << "; the player's pings answered after them "
            << answered_after_intruders << " of 5" << std::endl;

  EXPECT_EQ(answered_after_reconnect, 5);
  EXPECT_EQ(refused, 2);
  EXPECT_FALSE(intruders_typed) << Typed();
  EXPECT_EQ(answered_after_intruders, 5);
  EXPECT_TRUE(peers.sandbox.WaitForLog("has no player here, connection refused"));
}

struct WorkFlood {
  const char* name;
  std::string frame;
  const char* item;  // the name of the work item each frame asks for
};

// A player floods its own link with requests that each become a work item
// (offers; messages of 60 kB for the message SDK); two seconds in, the
// indexer's stop order arrives. The stop order's item starts at once, the
// agent ends with 0, and meanwhile the flood's waiting items stay within the
// link's bound, memory and threads near where they were.
TEST_F(AgentPlayerLinks, AWorkFloodNeverHoldsBackTheStopOrder) {
  q9::SendMsg message;
  message.mutable_header()->set_msg_type(q9::SendMsg::MsgHeader::REQ);
  message.set_payload(std::string(60000, 'm'));
  const WorkFlood floods[] = {
      {"ask-offer", Framed(3, 4, 0, q9::RTCWebrtcAskOffer()), "ClientContext::HandleSDPMsg"},
      {"SendMsg", Framed(3, 3, 0, message), "ClientContext::PrivateMsg"},
  };
  for (const WorkFlood& flood : floods) {
    SCOPED_TRACE(flood.name);
    zeb_net_test::StandInScript script;
    script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port_))};
    script.send_on_signal = {Framed(2, 0, 1, SessionOverStop())};
    AgentAgainstPeers peers(script, FloodEngine());
    const std::string token = StartAgent(peers);
    ASSERT_FALSE(token.empty());
    const pid_t agent = peers.agent->pid();
    {
      // The player's link works before it floods.
      zeb_test::WebsocketTestClient player;
      ASSERT_TRUE(player.Connect(ws_port_, "/?sid=4242&playToken=" + token)) << LinkLines(peers);
      ASSERT_EQ(AnsweredPings(player, 1), 1) << LinkLines(peers);
    }
    const std::string posted = std::string("[ClientBusinessHandler::PostPendingWork] func:") + flood.item;
    const std::string finished = std::string("[WorkThread] invoke func:") + flood.item + " fin.";
    const std::string stop_line = "[StopGame] Recv quit zeb message.";
    LogFollower log(peers.sandbox, {posted, finished, stop_line});
    const long rss_before = hostile::RssKiB(agent);
    const long threads_before = hostile::ThreadCount(agent);
    const long fds_before = hostile::DescriptorCount(agent);

    const double seconds = FloodSeconds();
    const fs::path frame_file = game_output_.path() / "frame";
    zeb_test::WriteFile(frame_file, flood.frame);
    hostile::HostilePlayer flooder("flood", ws_port_, "/?sid=4242&playToken=" + token,
                                   {"0", std::to_string(seconds), "@" + frame_file.string()});
    long rss_peak = rss_before;
    long threads_peak = threads_before;
    long fds_peak = fds_before;
    const auto sample = [&] {
      rss_peak = std::max(rss_peak, hostile::RssKiB(agent));
      threads_peak = std::max(threads_peak, hostile::ThreadCount(agent));
      fds_peak = std::max(fds_peak, hostile::DescriptorCount(agent));
      log.Read();
    };
    // The flood counts from its first item: on a loaded machine the
    // flooder may take seconds to start.
    const auto launched = Clock::now();
    while (log.Count(posted) == 0 && SecondsSince(launched) < 60 && !flooder.Done()) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto flood_start = Clock::now();
    const double stop_after = std::max(2.0, seconds - 2.0);
    while (SecondsSince(flood_start) < stop_after && !flooder.Done()) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sample();
    const long waiting_at_stop = static_cast<long>(log.Count(posted)) - static_cast<long>(log.Count(finished));
    const auto stop_sent = Clock::now();
    peers.indexer.Signal();
    double stop_delay = -1;
    while (SecondsSince(stop_sent) < 60 && stop_delay < 0) {
      sample();
      if (log.Count(stop_line) > 0) stop_delay = SecondsSince(stop_sent);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const zeb_test::ExitStatus status = peers.agent->WaitExit();
    const double exit_delay = SecondsSince(stop_sent);
    const std::vector<double> result = flooder.Result();
    std::cout << "[work flood " << flood.name << "] " << seconds << " s, frames sent " << result[0] << "; items "
              << "posted " << log.Count(posted) << ", run " << log.Count(finished) << ", waiting at the stop "
              << waiting_at_stop << "; RSS KiB " << rss_before << " -> peak " << rss_peak << "; threads "
              << threads_before << " -> peak " << threads_peak << "; descriptors " << fds_before << " -> peak "
              << fds_peak << "; the stop order's item started after " << stop_delay << " s, the agent ended after "
              << exit_delay << " s" << std::endl;

    EXPECT_GT(result[0], 0) << LinkLines(peers);
    EXPECT_GE(stop_delay, 0) << "the stop order never ran";
    // A generous bound for a loaded machine: the stop waits at most for the
    // item that runs (an offer), not for the flood.
    EXPECT_LT(stop_delay, 15);
    EXPECT_TRUE(status.ended && status.exited && status.code == 0);
    EXPECT_LE(waiting_at_stop, kLinkWorkBound + 1);
    // A sanitizer's own bookkeeping grows with the work it watches.
    if (zeb_test::kSanitizer.empty()) {
      EXPECT_LT(rss_peak - rss_before, 64 * 1024) << "the work queue is bounded";
    }
    EXPECT_LT(threads_peak - threads_before, 16);
    EXPECT_LT(fds_peak - fds_before, 64);
    EndDemoGames(folders_.games);
  }
}

struct InputFlood {
  const char* name;
  int frames;
  int pairs;         // clicks a frame
  const char* line;  // the agent's refusal
};

// A player sends input frames whose clicks would take the game seconds
// (every release waits out the minimum hold): a ping sent right after them
// is answered at once, keys still reach the game, and the indexer's stop
// order given a second after a second such burst ends the agent as soon as
// without them. Frames past the bounds are refused with a line.
TEST_F(AgentPlayerLinks, InputFramesNeverHoldThePlayersLinkOrTheStopOrder) {
  const InputFlood floods[] = {
      {"one frame of 2700 clicks", 1, 2700, "entries refused, at most"},
      {"three frames of 2700 clicks", 3, 2700, "entries refused, at most"},
      {"a hundred frames of 32 clicks", 100, 32, "[INPUT-OP] input queue full"},
  };
  for (const InputFlood& flood : floods) {
    SCOPED_TRACE(flood.name);
    fs::remove(typed_);
    zeb_net_test::StandInScript script;
    script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port_))};
    script.send_on_signal = {Framed(2, 0, 1, SessionOverStop())};
    AgentAgainstPeers peers(script);
    const std::string token = StartAgent(peers);
    ASSERT_FALSE(token.empty());
    zeb_test::WebsocketTestClient player;
    SeatTypingPlayer(peers, player, token);
    if (HasFatalFailure()) return;

    const std::string clicks = ClickFrame(flood.pairs);
    const auto send_burst = [&] {
      for (int frame = 0; frame < flood.frames; ++frame) ASSERT_TRUE(player.SendBinary(clicks));
    };
    send_burst();
    const std::optional<double> ping = PingAnswerSeconds(player, std::chrono::seconds(120));
    const bool typed_after = TypeUntilSeen(player, kKeyC, "char:c");

    send_burst();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto stop_sent = Clock::now();
    peers.indexer.Signal();
    const zeb_test::ExitStatus status = peers.agent->WaitExit(std::chrono::seconds(120));
    const double exit_delay = SecondsSince(stop_sent);
    std::cout << "[input flood " << flood.name << "] frame " << clicks.size() << " bytes; the ping after the "
              << "burst answered after " << (ping ? std::to_string(*ping) : std::string("never")) << " s; the "
              << "stop order ended the agent after " << exit_delay << " s" << std::endl;

    EXPECT_TRUE(ping.has_value());
    // Generous for a loaded machine: the burst's holds alone take 16 s and
    // more, a stop without them about 3 s.
    EXPECT_LT(ping.value_or(1e9), 10);
    EXPECT_TRUE(typed_after) << Typed();
    EXPECT_LT(exit_delay, 12);
    EXPECT_TRUE(status.ended && status.exited && status.code == 0);
    EXPECT_NE(peers.sandbox.RuntimeLog().find(flood.line), std::string::npos) << flood.line;
    EndDemoGames(folders_.games);
  }
}

// Input bodies that type 'j' and then break off (a bad wire type, a varint
// that never ends, a length past the end, an entry cut short) type nothing:
// each is followed by a whole frame of another key, which reaches the game,
// and 'j' never does.
TEST_F(AgentPlayerLinks, AnInputBodyThatDoesNotParseMovesNothing) {
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port_))};
  AgentAgainstPeers peers(script);
  const std::string token = StartAgent(peers);
  ASSERT_FALSE(token.empty());
  zeb_test::WebsocketTestClient player;
  SeatTypingPlayer(peers, player, token);
  if (HasFatalFailure()) return;

  constexpr int kKeyJ = 74;
  q9::DeviceOpInput typed_j;
  q9::DeviceOpInput typed_j_and_more;
  for (const q9::InputOperState state : {q9::OP_STATE_DOWN, q9::OP_STATE_UP, q9::OP_STATE_DOWN}) {
    auto* op = typed_j_and_more.add_device_input_list();
    op->set_device_type(q9::KEYBOARD);
    op->mutable_keyboard_op()->set_input_op(kKeyJ);
    op->mutable_keyboard_op()->set_input_state(state);
    if (typed_j.device_input_list_size() < 2) *typed_j.add_device_input_list() = *op;
  }
  const std::string j = typed_j.SerializeAsString();
  const std::string j_and_more = typed_j_and_more.SerializeAsString();
  const struct {
    const char* name;
    std::string body;
    int key;
    const char* seen;
  } cases[] = {
      {"a bad wire type", j + std::string("\x17\x00", 2), 'K', "char:k"},
      {"a varint that never ends", j + "\x08\xff\xff\xff", 'L', "char:l"},
      {"a length past the end", j + std::string("\x12\x64\x08\x00", 4), 'M', "char:m"},
      {"an entry cut short", j_and_more.substr(0, j_and_more.size() - 2), 'N', "char:n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q9::DeviceOpInput check;
    ASSERT_FALSE(check.ParseFromString(c.body)) << "the body must not parse";
    ASSERT_TRUE(player.SendBinary(FramedBody(3, 1, 2, c.body)));
    // Input reaches the game in its order: once the next key is seen, 'j'
    // would have been typed before it.
    EXPECT_TRUE(TypeUntilSeen(player, c.key, c.seen)) << Typed();
    EXPECT_EQ(Typed().find("char:j"), std::string::npos) << Typed();
  }
  EXPECT_TRUE(peers.sandbox.WaitForLog("dropped whole, its body does not parse"));
  EXPECT_EQ(AnsweredPings(player, 1), 1);
}

}  // namespace
