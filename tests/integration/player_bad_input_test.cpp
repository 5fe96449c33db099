// Bad input from a player after a real start road, on both of the player's
// links (the local websocket and the engine's data channel): text frames,
// short frames, frames of another project or link side, unknown ids and
// missing or wrong play tokens are refused with a log line, and the agent
// keeps serving the player and its indexer link; input whose injection
// waits holds neither link.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ClientBusinessHandler/ClientContext.h"
#include "sdk_zeb.pb.h"
#include "support/runtime_log_capture.h"
#include "tests/integration/core_agent_fixture.h"

namespace {

using namespace e2e_test;
namespace q9 = Q9::PROTOCOLS;

bool Logged(const zeb_test::RuntimeLogDelta& log, const std::string& text) {
  return zeb_test::WaitUntil([&] { return log.Of(text) >= 1; });
}

class PlayerBadInput : public CoreAgent {
 protected:
  void TearDown() override {
    OpenGate();
    if (io_) {
      EXPECT_TRUE(io_->WaitInputInjected(std::chrono::seconds(30)));
    }
    proxy_->mouse_hook = nullptr;
    CoreAgent::TearDown();
  }

  // The proxy's mouse calls wait at a gate until the test opens it, as a
  // button's minimum hold makes the injection wait; the gate gives up after
  // 10 s, so a link held by it comes back, late.
  void CloseGate() {
    proxy_->mouse_hook = [this] {
      std::unique_lock<std::mutex> guard(gate_lock_);
      ++gate_arrived_;
      gate_changed_.notify_all();
      gate_changed_.wait_for(guard, std::chrono::seconds(10), [this] { return gate_open_; });
      ++gate_passed_;
    };
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> guard(gate_lock_);
      gate_open_ = true;
    }
    gate_changed_.notify_all();
  }
  bool WaitAtGate() {
    std::unique_lock<std::mutex> guard(gate_lock_);
    return gate_changed_.wait_for(guard, std::chrono::seconds(30), [this] { return gate_arrived_ > 0; });
  }
  int GatePassed() {
    std::lock_guard<std::mutex> guard(gate_lock_);
    return gate_passed_;
  }

  std::mutex gate_lock_;
  std::condition_variable gate_changed_;  // waited on with gate_lock_
  bool gate_open_ = false;                // guarded by gate_lock_
  int gate_arrived_ = 0;                  // guarded by gate_lock_
  int gate_passed_ = 0;                   // guarded by gate_lock_

  // A round-trip ping is answered with its pong: the player is still served.
  bool StillServed(zeb_test::WebsocketTestClient& player) {
    const std::size_t before = Received<q9::SendTime>(player, 0, 3).size();
    q9::SendTime ping;
    ping.set_type(q9::SendTime::PING);
    if (!player.SendBinary(PlayerFrame(0, 3, ping))) return false;
    return zeb_test::WaitUntil([&] { return Received<q9::SendTime>(player, 0, 3).size() > before; });
  }
};

TEST_F(PlayerBadInput, WebsocketFramesThatBreakTheRulesAreRefusedAndThePlayerIsStillServed) {
  const std::string token = StartRoad();
  ASSERT_FALSE(token.empty());
  zeb_test::WebsocketTestClient player;
  OnlinePlayer(player, token, jq::kCodecH264);
  ASSERT_TRUE(StillServed(player));

  struct Case {
    const char* name;
    std::string frame;
    bool text;
    const char* line;
    // The line repeats an earlier case's: the player link writes a line of a
    // kind at most once a second, so this case waits that long.
    bool repeats_a_line = false;
  };
  std::string wrong_flag = PlayerFrame(0, 3, q9::SendTime());
  wrong_flag.replace(0, 4, "QUAX");
  const Case cases[] = {
      {"text frame", "hello", true, "read msg error, frame shorter than its header"},
      {"empty frame", "", false, "read msg error"},
      {"header cut short", PlayerFrame(0, 3, q9::SendTime()).substr(0, 13), false,
       "read msg error, frame shorter than its header", true},
      {"another project's flag", wrong_flag, false, "read proj_flag ERROR"},
      {"the indexer's link side", Framed(2, 0, 3, q9::SendTime()), false, "link side unmatch!!!"},
      {"a manager's start order", Framed(4, 23, 3, q9::SendTime()), false, "manager order refused from a player link"},
      {"unknown major id", PlayerFrame(99, 0, q9::SendTime()), false, "unsupport protocol:99"},
      {"unknown common minor id", PlayerFrame(0, 99, q9::SendTime()), false,
       "[ClientContext] recv message unsupported minorid:99"},
      {"unknown stream-control minor id", PlayerFrame(2, 98, q9::SendTime()), false, "recv message unsupported 98",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.repeats_a_line) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    zeb_test::RuntimeLogDelta log;
    ASSERT_TRUE(c.text ? player.SendText(c.frame) : player.SendBinary(c.frame));
    EXPECT_TRUE(Logged(log, c.line));
    EXPECT_TRUE(StillServed(player));
  }
  EXPECT_FALSE(player.WaitClosed(std::chrono::milliseconds(1)).has_value());
}

TEST_F(PlayerBadInput, ConnectionsWithoutTheRightPlayTokenAreRefused) {
  const std::string token = StartRoad();
  ASSERT_FALSE(token.empty());
  const std::string sid = std::to_string(kOrderSid);
  const std::string targets[] = {"/?sid=" + sid, "/?sid=" + sid + "&playToken=",
                                 "/?sid=" + sid + "&playToken=" + token + "0",
                                 "/?sid=" + sid + "&playToken=" + token.substr(1)};
  zeb_test::RuntimeLogDelta log;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    zeb_test::WebsocketTestClient intruder;
    if (intruder.Connect(static_cast<std::uint16_t>(ws_port_), target)) {
      const auto closed = intruder.WaitClosed();
      ASSERT_TRUE(closed.has_value());
      EXPECT_EQ(closed->code, 1000);
      EXPECT_EQ(closed->reason, "Server stopping");
    }
  }
  // Refusals are summed up at most once a second: the first one at once.
  EXPECT_TRUE(Logged(log, "Token verification failed"));
  // The right token still gets in and is served.
  zeb_test::WebsocketTestClient player;
  OnlinePlayer(player, token, jq::kCodecH264);
  EXPECT_TRUE(StillServed(player));
}

TEST_F(PlayerBadInput, DataChannelMessagesThatBreakTheRulesAreRefused) {
  const std::string token = StartRoad();
  ASSERT_FALSE(token.empty());
  zeb_test::WebsocketTestClient player;
  OnlinePlayer(player, token, jq::kCodecH264);
  std::string wrong_flag = PlayerFrame(1, 2, q9::SendTime());
  wrong_flag.replace(0, 4, "XXXX");
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  const std::string broken_ping = ping.SerializeAsString() + std::string("\x17\x00", 2);
  const auto pongs = [&] {
    std::size_t count = Received<q9::SendTime>(player, 0, 3).size();
    for (const std::string& sent : control_->SentMessages()) count += Ids(sent) == std::make_tuple(3, 0, 3) ? 1 : 0;
    return count;
  };
  const std::size_t pongs_before = pongs();
  const struct {
    std::string bytes;
    bool binary;
    const char* line;
  } cases[] = {
      {"not protobuf", false, "rtc: datachannel noly support protobuf format"},
      {std::string("QUAV\x01", 5), true, "read msg error, frame shorter than its header"},
      {wrong_flag, true, "read proj_flag ERROR"},
      {PlayerFrame(77, 1, q9::SendTime()), true, "unsupport protocol:77"},
      {FramedBody(3, 0, 3, broken_ping), true, "[ClientContext] SendTime of 4 bytes dropped whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    zeb_test::RuntimeLogDelta log;
    control_->RaiseDataChannelMessage(c.bytes, c.binary);
    ASSERT_TRUE(control_->WaitIdle(30000));
    EXPECT_TRUE(Logged(log, c.line));
  }
  // A flood of text messages writes their line once a second, not once a
  // message.
  {
    zeb_test::RuntimeLogDelta log;
    const auto start = std::chrono::steady_clock::now();
    for (int message = 0; message < 1000; ++message) control_->RaiseDataChannelMessage("not protobuf", false);
    ASSERT_TRUE(control_->WaitIdle(30000));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(log.Of("rtc: datachannel noly support protobuf format"), 2u + static_cast<std::size_t>(seconds.count()));
  }
  // The broken ping was not answered; a well-formed ping over the data
  // channel is, and the indexer link beats on.
  EXPECT_EQ(pongs(), pongs_before);
  control_->RaiseDataChannelMessage(PlayerFrame(0, 3, ping), true);
  ASSERT_TRUE(control_->WaitIdle(30000));
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return pongs() > pongs_before; }));
  const auto beats = [&] {
    int count = 0;
    for (const auto& frame : indexer_->Frames()) count += Ids(frame) == kHeartbeat ? 1 : 0;
    return count;
  };
  const int before = beats();
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return beats() > before; }));
}

// A click that arrives on the data channel waits in the game (the proxy
// holds its mouse calls at a gate, as a button's minimum hold does; the gate
// gives up after 10 s): the player's pings on the websocket and on the data
// channel are answered meanwhile, and the click reaches the game once let go.
TEST_F(PlayerBadInput, InputThatMakesTheGameWaitHoldsNeitherLink) {
  const std::string token = StartRoad();
  ASSERT_FALSE(token.empty());
  zeb_test::WebsocketTestClient player;
  OnlinePlayer(player, token, jq::kCodecH264);
  io_->ResumeOutput();
  CloseGate();
  q9::DeviceOpInput click;
  for (const q9::InputOperState state : {q9::OP_STATE_DOWN, q9::OP_STATE_UP}) {
    auto* op = click.add_device_input_list();
    op->set_device_type(q9::MOUSE);
    op->mutable_mouse_op()->set_input_op(q9::DeviceInputMouse::OP_MOUSE_BUTTON_LEFT);
    op->mutable_mouse_op()->set_input_state(state);
  }
  control_->RaiseDataChannelMessage(PlayerFrame(1, 2, click), true);
  ASSERT_TRUE(control_->WaitIdle(30000));
  ASSERT_TRUE(WaitAtGate());

  const bool websocket_served = StillServed(player);
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  const auto pongs = [&] {
    std::size_t count = Received<q9::SendTime>(player, 0, 3).size();
    for (const std::string& sent : control_->SentMessages()) count += Ids(sent) == std::make_tuple(3, 0, 3) ? 1 : 0;
    return count;
  };
  const std::size_t before = pongs();
  control_->RaiseDataChannelMessage(PlayerFrame(0, 3, ping), true);
  const bool data_channel_served = zeb_test::WaitUntil([&] { return pongs() > before; });
  const int passed_while_served = GatePassed();
  OpenGate();
  EXPECT_TRUE(websocket_served);
  EXPECT_TRUE(data_channel_served);
  EXPECT_EQ(passed_while_served, 0) << "a link waited for the click";
  EXPECT_TRUE(journal_.WaitFor("proxy.InputMouse 1 2"));
}

}  // namespace
