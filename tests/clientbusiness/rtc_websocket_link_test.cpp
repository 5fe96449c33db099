// The handler's local websocket link end to end: the real server as the
// handler starts it, and players connecting with the program's own client.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GSM_GS.pb.h"
#include "clientbusiness/rtc_fixture.h"
#include "common/DebugInfoSettings.h"
#include "support/net_test_support.h"
#include "net/websocket_client.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using zeb_session_test::RtcSession;
using zeb_test::WaitUntil;

constexpr std::int64_t kSid = 7;

// One player's websocket to the agent, with what it received.
class PlayerSocket {
 public:
  PlayerSocket(int port, std::int64_t sid, const std::string& token) {
    zg::ws_client_callbacks callbacks;
    callbacks.on_message = [this](const std::string& payload) {
      std::lock_guard<std::mutex> guard(lock_);
      messages_.push_back(payload);
    };
    callbacks.on_close = [this](const std::string&) { ended_ = true; };
    callbacks.on_fail = [this](const std::string&) { ended_ = true; };
    client_.set_message_callback(std::move(callbacks));
    EXPECT_TRUE(client_.connect("ws://127.0.0.1:" + std::to_string(port) + "/?sid=" + std::to_string(sid) +
                                "&playToken=" + token));
  }

  bool WaitEnded() {
    return WaitUntil([this] { return ended_.load(); });
  }
  bool WaitMessage(const std::string& payload) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock_);
      return !messages_.empty() && messages_.back() == payload;
    });
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }

 private:
  std::atomic<bool> ended_{false};
  std::mutex lock_;
  std::vector<std::string> messages_;
  zg::websocket_client client_;  // last: it stops calling back before the rest goes
};

// Starts the handler's websocket server as the start-streaming step does.
int StartServer(RtcSession& session) {
  const int port = zeb_test::ReservedLoopbackPort();
  NUX::PROTOCOLS::GSMStartGame game;
  game.mutable_rtc_spec()->set_signal_ws_port(port);
  session.handler->StartWebsocketServer(game);
  return port;
}

void SetTokenCheck(int check) {
  zg::DebugInfoValues switches;
  switches.play_token = check;
  zg::DebugInfoSettings::instance().Set(switches);
}

TEST(RtcWebsocketLink, PlayTokenDecidesTheConnection) {
  struct Case {
    int check;
    const char* current;
    const char* offered;
    bool accepted;
  } cases[] = {
      {1, "good-token", "good-token", true},
      {1, "good-token", "wrong", false},
      {1, "", "", false},  // no current play token: nobody gets in
      {0, "good-token", "wrong", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + "/" + c.offered + " check " + std::to_string(c.check));
    SetTokenCheck(c.check);
    RtcSession session;
    session.SeatPlayer(42)->SetSessionId(kSid);
    session.owner.token = c.current;
    const int port = StartServer(session);
    PlayerSocket player(port, kSid, c.offered);
    if (c.accepted) {
      ASSERT_TRUE(WaitUntil([&] { return session.handler->IsLinkOpen(kSid); }));
      EXPECT_TRUE(session.handler->SendPacket("to the player"));
      EXPECT_TRUE(player.WaitMessage("to the player"));
    } else {
      ASSERT_TRUE(player.WaitEnded());
      EXPECT_FALSE(session.handler->IsLinkOpen(kSid));
      session.handler->SendPacket("to nobody");
      EXPECT_TRUE(player.Messages().empty());
    }
  }
  zg::DebugInfoSettings::instance().Set({});
}

TEST(RtcWebsocketLink, OnlyTheLastConnectionOfTheSessionEndsTheLink) {
  SetTokenCheck(1);
  RtcSession session;
  session.SeatPlayer(42)->SetSessionId(kSid);
  const int port = StartServer(session);
  zeb_test::RuntimeLogDelta log;
  auto closes_logged = [&](std::size_t count) {
    return WaitUntil([&] { return log.Of("websocket server: close(" + std::to_string(kSid) + ")") == count; });
  };
  auto first = std::make_unique<PlayerSocket>(port, kSid, "good-token");
  ASSERT_TRUE(WaitUntil([&] { return session.handler->IsLinkOpen(kSid); }));

  // A second connection of the session replaces the first one.
  auto second = std::make_unique<PlayerSocket>(port, kSid, "good-token");
  EXPECT_TRUE(first->WaitEnded());
  ASSERT_TRUE(closes_logged(1));
  // A connection of the same session with a wrong token is refused; its
  // close is counted in the refusal line and touches no link.
  PlayerSocket intruder(port, kSid, "wrong");
  EXPECT_TRUE(intruder.WaitEnded());
  EXPECT_TRUE(WaitUntil([&] { return log.Of("Token verification failed") == 1; }));

  EXPECT_TRUE(session.handler->IsLinkOpen(kSid));
  EXPECT_TRUE(session.handler->SendPacket("to the successor"));
  EXPECT_TRUE(second->WaitMessage("to the successor"));
  EXPECT_TRUE(first->Messages().empty());

  // The registered connection's close ends the websocket link.
  second.reset();
  ASSERT_TRUE(WaitUntil([&] { return !session.handler->IsLinkOpen(kSid); }));
  zg::DebugInfoSettings::instance().Set({});
}

}  // namespace
