// The real agent executable guarding its session: a start order with a
// value no encoder or port can take is answered with a start failure and a
// line naming the field, and nothing starts; a peer's megabyte of text costs
// the log a few kilobytes; a player who keeps typing is never reported for
// lack of input, and one who stops is, after the option file's time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "support/agent_start_order.h"
#include "support/files.h"
#include "support/reserved_port.h"
#include "support/websocket_test_client.h"
#include "zeb_indexer.pb.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"
#include "tests/integration/agent_players.h"

namespace {

using namespace e2e_test;
namespace q9 = Q9::PROTOCOLS;
namespace fs = std::filesystem;

// Records each script call in "calls.jsonl" beside it.
constexpr char kScript[] = R"(import os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.jsonl"), "a") as calls:
    calls.write(sys.stdin.read() + "\n")
)";

constexpr std::tuple<int, int, int> kGameStateEvent{2, 1, 1};

std::uintmax_t LogBytes(const AgentAgainstPeers& peers) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(peers.sandbox.LogBase(), error)) {
    if (entry.is_regular_file(error)) total += entry.file_size(error);
  }
  return total;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The game-state events that report a session ended for lack of input.
std::vector<q9::Event_ZEB2IDX> NoInputReports(const AgentAgainstPeers& peers) {
  std::vector<q9::Event_ZEB2IDX> events;
  for (const std::string& frame : peers.indexer.Frames()) {
    if (Ids(frame) != kGameStateEvent) continue;
    q9::Event_ZEB2IDX event;
    event.ParseFromString(frame.substr(14));
    if (event.quit_reason() == q9::NO_INPUT_TIMEOUT) events.push_back(event);
  }
  return events;
}

class AgentSessionGuard : public AgentOnItsOwnDisplay {
 protected:
  // The agent with game 812 installed, the monitor beside it, and the
  // option file's text replaced where `option_edits` say.
  void StartAgent(AgentAgainstPeers& peers, const std::vector<std::pair<std::string, std::string>>& option_edits) {
    // The game outlasts the test; the test ends it.
    folders_ = InstallDemoGame(peers, "", "--run-ms=300000", kScript);
    const fs::path bin = peers.sandbox.Executable().parent_path();
    fs::copy_file(ZEB_GAME_PROCESS_MONITOR_PATH, bin / fs::path(ZEB_GAME_PROCESS_MONITOR_PATH).filename());
    std::string option = zeb_test::ReadFile(peers.sandbox.OptionFile());
    for (const auto& [from, to] : option_edits) option = zeb_test::ReplaceOnce(option, from, to);
    peers.sandbox.WriteOption(option);
    peers.Start({{"DISPLAY", display}});
  }

  void TearDown() override {
    if (!folders_.games.empty()) EndDemoGames(folders_.games);
  }

  DemoGameFolders folders_;
  const std::uint16_t ws_port_ = zeb_test::ReservedLoopbackPort();
};

// Each order spoils one value; the agent answers, names the field, runs no
// environment script, starts no game and opens no port for players. The
// order's user id is 60 kB long: it is logged once, cut, and the whole road
// writes a few kilobytes.
TEST_F(AgentSessionGuard, BadStartOrdersAreRefusedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void(q9::StartAppStream&)> spoil;
    int code;
    const char* line;
  };
  const Case cases[] = {
      {"port", [](q9::StartAppStream& o) { o.mutable_rtc_spec()->set_signal_ws_port(70000); }, 116001,
       "[StartGame] start order refused, rtc_spec.signal_ws_port = 70000, allowed: 1 to 65535"},
      {"frame rate", [](q9::StartAppStream& o) { o.mutable_encode_spec(0)->set_reso_fps_default(10000); }, 116008,
       "[StartGame] start order refused, streaming_encode.video_encode_variably[0].video_fps = 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q9::StartAppStream order = DemoStartOrder(ws_port_);
    c.spoil(order);
    // As long as the stand-in's command line lets a frame be.
    const std::string long_id = std::string(60000, 'u');
    order.mutable_user_spec()->set_user_id(long_id);
    zeb_net_test::StandInScript script;
    script.send_on_open = {Framed(2, 0, 0, order)};
    AgentAgainstPeers peers(script);
    StartAgent(peers, {});
    const auto reply = StartReply(peers);
    ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog().substr(0, 20000);
    EXPECT_EQ(reply->error_code(), c.code);
    EXPECT_FALSE(reply->has_play_token());
    ASSERT_TRUE(peers.sandbox.WaitForLog(c.line));
    // The log is written behind the reply; a heartbeat later it holds all
    // there is of this order.
    const int beats = peers.CountFrames(kHeartbeat);
    ASSERT_TRUE(peers.WaitFrames(kHeartbeat, beats + 2));
    const std::string log = peers.sandbox.RuntimeLog();
    EXPECT_FALSE(fs::exists(folders_.scripts / "calls.jsonl")) << "the environment script ran";
    EXPECT_TRUE(RunningDemoGames(folders_.games).empty());
    EXPECT_EQ(log.find("[StartGame]Game start OK"), std::string::npos);
    EXPECT_EQ(log.find("websocket server: start websocket server"), std::string::npos);
    zeb_test::WebsocketTestClient player;
    EXPECT_FALSE(player.Connect(ws_port_, "/?sid=4242&playToken=x"));
    // The id in full never; its first 4 KiB once, in the order's own line.
    EXPECT_EQ(Count(log, std::string(4097, 'u')), 0u);
    EXPECT_EQ(Count(log, std::string(4096, 'u')), 1u);
    std::cout << "[" << c.name << "] log bytes " << LogBytes(peers) << std::endl;
    EXPECT_LT(LogBytes(peers), 48u * 1024) << "a long text costs the log a few kilobytes";
    EXPECT_TRUE(peers.agent->Running());
    EndDemoGames(folders_.games);
  }
}

// With the option file's no-input time-out of 6 s and an order that leaves
// its own at 0: a player who types every half second for well over the
// limit is not reported; once the typing stops, the agent reports the
// session to the indexer as ended for lack of input.
TEST_F(AgentSessionGuard, APlayerTypingIsNeverReportedAndASilentOneIsAfterTheConfiguredTime) {
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port_))};
  AgentAgainstPeers peers(script);
  StartAgent(peers, {{R"(<alive_check_time_limit value="120"/>)", R"(<alive_check_time_limit value="6"/>)"}});
  const auto reply = StartReply(peers);
  ASSERT_TRUE(reply.has_value()) << peers.sandbox.RuntimeLog();
  ASSERT_EQ(reply->error_code(), 0) << reply->err_msg();
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(player.Connect(ws_port_, "/?sid=4242&playToken=" + reply->play_token()));

  const auto type = [&](int key, q9::InputOperState state) {
    q9::DeviceOpInput input;
    auto* op = input.add_device_input_list();
    op->set_device_type(q9::KEYBOARD);
    op->mutable_keyboard_op()->set_input_op(key);
    op->mutable_keyboard_op()->set_input_state(state);
    return player.SendBinary(Framed(3, 1, 2, input));
  };
  // Two rounds of the 5-second check past the limit.
  const auto typing_until = std::chrono::steady_clock::now() + std::chrono::seconds(16);
  for (int i = 0; i < 100 && std::chrono::steady_clock::now() < typing_until; ++i) {
    ASSERT_TRUE(type(0x41, q9::OP_STATE_DOWN));
    ASSERT_TRUE(type(0x41, q9::OP_STATE_UP));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(peers.sandbox.RuntimeLog().find("Client no action for a long time"), std::string::npos);
  EXPECT_TRUE(NoInputReports(peers).empty());

  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !NoInputReports(peers).empty(); }, std::chrono::seconds(30)))
      << peers.sandbox.RuntimeLog();
  const q9::Event_ZEB2IDX event = NoInputReports(peers).front();
  EXPECT_EQ(event.error_code(), 116030);
  EXPECT_EQ(event.quit_reason(), q9::NO_INPUT_TIMEOUT);
  EXPECT_TRUE(peers.sandbox.WaitForLog("[StopGame] Client no action for a long time.Sid = 4242"));
}

}  // namespace
