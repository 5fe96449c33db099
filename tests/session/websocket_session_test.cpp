// A player's client over the real local websocket server: its frames reach
// the context of its own session id and no other, its input reaches the game
// only when that context holds an input slot, and what is meant for a player
// goes to that player's own link.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "ClientBusinessHandler/ClientContext.h"
#include "support/websocket_test_client.h"
#include "protocol/ProtoPacker.h"
#include "GSM_GS.pb.h"
#include "protocol_common.pb.h"
#include "sdk_zeb.pb.h"
#include "protocol/transLayerHeader.h"
#include "session/session_test_support.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

using namespace zeb_session18;

// An input frame without a body (2: an operation, 1: the devices' state):
// plain ASCII bytes, so a text message carries it.
std::string EmptyInputFrame(std::uint16_t minor) {
  zg::transLayerHeader header;
  header.SetDefaults();
  header.proj_flag = 0x5a45;
  header.linkSide = 3;
  header.major = 1;
  header.minor = minor;
  header.length = zg::transLayerHeader::kSize;
  std::string frame;
  header.AppendTo(frame);
  return frame;
}

// Starts the rig's websocket server on a free port, as a start order names
// it; the port.
std::uint16_t StartWebsocket(SessionRig& rig) {
  const std::uint16_t port = zeb_test::ReservedLoopbackPort();
  auto order = StartOrder(1);
  order.mutable_rtc_spec()->set_signal_ws_port(port);
  rig.handler->StartWebsocketServer(order);
  return port;
}

// Opens `client`'s link of session `sid` with the play token; true once the
// handler has it.
bool OpenLink(SessionRig& rig, zeb_test::WebsocketTestClient& client, std::uint16_t port, std::int64_t sid) {
  return client.Connect(port, "/?sid=" + std::to_string(sid) + "&playToken=play-token-1") &&
         zeb_test::WaitUntil([&] { return rig.handler->IsLinkOpen(sid); });
}

// Seats the players of accounts 1 and 2 under sessions 4242 and 4343 and
// opens `first`'s and `second`'s links of those sessions.
bool OpenTwoPlayers(SessionRig& rig, zeb_test::WebsocketTestClient& first, zeb_test::WebsocketTestClient& second) {
  rig.OnlinePlayer(1, "dev-1")->SetSessionId(4242);
  rig.OnlinePlayer(2, "dev-2")->SetSessionId(4343);
  const std::uint16_t port = StartWebsocket(rig);
  return OpenLink(rig, first, port, 4242) && OpenLink(rig, second, port, 4343);
}

TEST(WebsocketSession, FramesGoToTheContextOfTheirSessionAndOnlyASlotInjects) {
  SessionRig rig;
  rig.OnlinePlayer(1, "dev-1")->SetSessionId(111);  // no input slot
  rig.OnlinePlayer(2, "dev-2")->SetSessionId(222);
  ASSERT_TRUE(rig.handler->Contexts().BindInputAccount(2, 0));
  const std::uint16_t port = StartWebsocket(rig);

  enum class Outcome { kRefused, kDropped, kInjected };
  struct Case {
    const char* target;
    Outcome outcome;
  } cases[] = {
      {"/?sid=999&playToken=play-token-1", Outcome::kRefused},  // no player has that session id
      {"/?sid=0&playToken=play-token-1", Outcome::kRefused},
      {"/?sid=111&playToken=play-token-1", Outcome::kDropped},   // its own context, which has no slot
      {"/?sid=222&playToken=play-token-1", Outcome::kInjected},  // its own context, holding slot 0
  };
  zeb_test::RuntimeLogDelta refusals;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = rig.core.Count("DispatchInputOp 0");
    zeb_test::RuntimeLogDelta log;
    zeb_test::WebsocketTestClient client;
    if (c.outcome == Outcome::kRefused) {
      // Refused at once: the handshake may end before the client saw it.
      if (client.Connect(port, c.target)) {
        const auto closed = client.WaitClosed();
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(closed->code, 1000);
      }
      EXPECT_FALSE(rig.handler->IsLinkOpen(999));
      EXPECT_FALSE(rig.handler->IsLinkOpen(0));
      continue;
    }
    ASSERT_TRUE(client.Connect(port, c.target));
    const std::size_t resets = rig.core.Count("ResetInput");
    ASSERT_TRUE(client.SendText(EmptyInputFrame(1)));
    ASSERT_TRUE(client.SendText(EmptyInputFrame(2)));
    if (c.outcome == Outcome::kInjected) {
      EXPECT_TRUE(zeb_test::WaitUntil([&] { return rig.core.Count("DispatchInputOp 0") == before + 1; }));
      EXPECT_EQ(rig.core.Count("ResetInput"), resets + 1);
    } else {
      EXPECT_TRUE(zeb_test::WaitUntil([&] { return log.Of("no input slot, input dropped, player:1") == 1; }));
      EXPECT_EQ(log.Of("no input slot, status dropped, player:1"), 1u);
      rig.RunOnWorkThread([] {});
      EXPECT_EQ(rig.core.Count("DispatchInputOp 0"), before);
      EXPECT_EQ(rig.core.Count("ResetInput"), resets);
    }
    client.Close();
  }
  // Refusals are paced: the first one's line at once.
  EXPECT_GE(refusals.Of("has no player here, connection refused"), 1u);
  EXPECT_EQ(rig.core.Count("DispatchInputOp 0"), 1u);
  rig.handler->StopWebsocketServer();
}

// Two players hold the play token, each on a link of its own session id.
// Each hears its own answers and its own frames whichever link opened last;
// when one link closes, the other player is still served on its own link
// and the closed one's frames go over its data channel, never to the other
// player; the stop order reaches the link still open.
TEST(WebsocketSession, TwoPlayersEachHearTheirOwnFramesOnTheirOwnLinks) {
  constexpr std::int64_t kOlder = 4242;
  constexpr std::int64_t kNewer = 4343;
  for (const std::int64_t closing : {kNewer, kOlder}) {
    SCOPED_TRACE(closing == kNewer ? "the newer link closes first" : "the older link closes first");
    SessionRig rig;
    std::map<std::int64_t, std::shared_ptr<zg::ClientContext>> contexts;
    contexts[kOlder] = rig.OnlinePlayer(1, "dev-1");
    contexts[kNewer] = rig.OnlinePlayer(2, "dev-2");
    for (auto& [sid, context] : contexts) context->SetSessionId(static_cast<std::int32_t>(sid));
    const std::uint16_t port = StartWebsocket(rig);

    std::map<std::int64_t, std::unique_ptr<zeb_test::WebsocketTestClient>> players;
    for (const std::int64_t sid : {kOlder, kNewer}) {
      players[sid] = std::make_unique<zeb_test::WebsocketTestClient>();
      ASSERT_TRUE(OpenLink(rig, *players[sid], port, sid));
    }
    const auto frames_of = [](zeb_test::WebsocketTestClient& player, int major, int minor) {
      std::vector<Q9::PROTOCOLS::SendTime> found;
      for (const auto& message : player.Messages()) {
        zg::transLayerHeader header;
        if (!header.ReadFrom(message.payload.data(), message.payload.size())) continue;
        if (header.linkSide != 3 || header.major != major || header.minor != minor) continue;
        found.push_back(BodyOf<Q9::PROTOCOLS::SendTime>(message.payload));
      }
      return found;
    };
    // A ping carries its sender's session id; the pong comes back to the sender.
    const auto pinged = [&](std::int64_t sid) {
      Q9::PROTOCOLS::SendTime ping;
      ping.set_type(Q9::PROTOCOLS::SendTime::PING);
      ping.set_ping_time(sid);
      std::string frame;
      zg::ProtoPacker::Instance().Pack({3, 0, 3}, &ping, frame);
      const std::size_t before = frames_of(*players[sid], 0, 3).size();
      if (!players[sid]->SendBinary(frame)) return false;
      if (!zeb_test::WaitUntil([&] { return frames_of(*players[sid], 0, 3).size() > before; })) return false;
      return frames_of(*players[sid], 0, 3).back().ping_time() == sid;
    };
    EXPECT_TRUE(pinged(kOlder));
    EXPECT_TRUE(pinged(kNewer));
    const auto heard = [&](std::int64_t sid, const std::string& payload) {
      for (const auto& message : players[sid]->Messages()) {
        if (message.payload == payload) return true;
      }
      return false;
    };

    const std::int64_t staying = closing == kNewer ? kOlder : kNewer;
    players[closing]->Close();
    players.erase(closing);
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return !rig.handler->IsLinkOpen(closing); }));
    EXPECT_TRUE(pinged(staying));
    contexts[staying]->SendFramed("to the player still here");
    contexts[closing]->SendFramed("to the player who left");
    EXPECT_TRUE(zeb_test::WaitUntil([&] { return heard(staying, "to the player still here"); }));
    EXPECT_FALSE(heard(staying, "to the player who left"));
    const auto over_the_data_channel = rig.transport->Frames();
    EXPECT_EQ(std::count(over_the_data_channel.begin(), over_the_data_channel.end(), "to the player who left"), 1);
    EXPECT_EQ(std::count(over_the_data_channel.begin(), over_the_data_channel.end(), "to the player still here"), 0);

    Q9::PROTOCOLS::StopAppStream stop;
    stop.set_msg("session over");
    rig.handler->StopGame(stop);
    EXPECT_TRUE(zeb_test::WaitUntil([&] { return !frames_of(*players[staying], 0, 1).empty(); },
                                    std::chrono::seconds(10)));
    rig.handler->StopWebsocketServer();
  }
}

// The offer, the result of a refused answer and a work item's reply go back
// to the link that asked, even while another player's link opened later is
// the current one; a taken answer is not answered.
TEST(WebsocketSession, NegotiationAndWorkItemRepliesGoToTheLinkThatAsked) {
  SessionRig rig;
  zeb_test::WebsocketTestClient older;
  zeb_test::WebsocketTestClient newer;
  ASSERT_TRUE(OpenTwoPlayers(rig, older, newer));
  ASSERT_TRUE(rig.handler->StartWebrtcServer(StartOrder(1)));

  using SendSDP = Q9::PROTOCOLS::RTCWebrtcSendSDP;
  const auto frames_of = [](zeb_test::WebsocketTestClient& player, int major, int minor) {
    std::vector<std::string> found;
    for (const auto& message : player.Messages()) {
      zg::transLayerHeader header;
      if (!header.ReadFrom(message.payload.data(), message.payload.size())) continue;
      if (header.linkSide == 3 && header.major == major && header.minor == minor) found.push_back(message.payload);
    }
    return found;
  };
  const auto send = [](zeb_test::WebsocketTestClient& player, int major, int minor,
                       const google::protobuf::Message& body) {
    std::string frame;
    zg::ProtoPacker::Instance().Pack({3, static_cast<std::uint8_t>(major), static_cast<std::uint16_t>(minor)}, &body,
                                     frame);
    return player.SendBinary(frame);
  };
  const auto answer = [](const char* sdp) {
    SendSDP message;
    message.set_sdp_type(SendSDP::Answer);
    if (sdp != nullptr) message.set_sdp(sdp);
    return message;
  };

  ASSERT_TRUE(send(older, 4, 0, Q9::PROTOCOLS::RTCWebrtcAskOffer()));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return frames_of(older, 4, 1).size() == 1; }));
  const auto offer = BodyOf<SendSDP>(frames_of(older, 4, 1).back());
  EXPECT_EQ(offer.sdp_type(), SendSDP::Offer);
  EXPECT_EQ(offer.error_code(), 0);

  // Answers that cannot be taken: bytes the engine cannot read, and a message
  // without an SDP. Each asker hears of its own.
  zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(send(older, 4, 1, answer("not a session description")));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return frames_of(older, 4, 1).size() == 2; }));
  ASSERT_TRUE(send(newer, 4, 1, answer(nullptr)));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return frames_of(newer, 4, 1).size() == 1; }));
  for (const std::string& frame : {frames_of(older, 4, 1).back(), frames_of(newer, 4, 1).back()}) {
    const auto refused = BodyOf<SendSDP>(frame);
    EXPECT_EQ(refused.sdp_type(), SendSDP::Answer);
    EXPECT_EQ(refused.error_code(), 116022);
    EXPECT_EQ(refused.msg(), "Failed to set answer");
    EXPECT_FALSE(refused.has_sdp());
  }
  EXPECT_EQ(log.Of("rtc: the player's answer is refused: the engine refused it"), 1u);
  EXPECT_EQ(log.Of("rtc: the player's answer is refused: the message carries no SDP answer"), 1u);

  // A work item's reply: the set-user answer.
  NUX::PROTOCOLS::GSMSetUserInfo user;
  user.set_user_id("user-1");
  ASSERT_TRUE(send(older, 10, 9, user));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return frames_of(older, 10, 9).size() == 1; }));

  // The good answer is taken without a reply.
  ASSERT_TRUE(send(older, 4, 1, answer("v=0 the player's answer")));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.control->LastRemoteSdp() == "v=0 the player's answer"; }));
  rig.RunOnWorkThread([] {});
  EXPECT_EQ(frames_of(older, 4, 1).size(), 2u);
  EXPECT_EQ(frames_of(newer, 4, 1).size(), 1u);
  EXPECT_TRUE(frames_of(newer, 10, 9).empty());
  rig.handler->StopWebsocketServer();
}

// While both players' links are open the stop order reaches both players.
TEST(WebsocketSession, TheStopOrderReachesEveryOpenLink) {
  SessionRig rig;
  zeb_test::WebsocketTestClient older;
  zeb_test::WebsocketTestClient newer;
  ASSERT_TRUE(OpenTwoPlayers(rig, older, newer));

  Q9::PROTOCOLS::StopAppStream stop;
  stop.set_msg("session over");
  rig.handler->StopGame(stop);
  const auto quit_of = [](zeb_test::WebsocketTestClient& player) {
    for (const auto& message : player.Messages()) {
      zg::transLayerHeader header;
      if (header.ReadFrom(message.payload.data(), message.payload.size()) && header.major == 0 && header.minor == 1) {
        return BodyOf<Q9::PROTOCOLS::SessionQuit>(message.payload).reason_msg();
      }
    }
    return std::string();
  };
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return quit_of(older) == "session over"; }, std::chrono::seconds(10)));
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return quit_of(newer) == "session over"; }, std::chrono::seconds(10)));
  rig.handler->StopWebsocketServer();
}

// A work item's reply whose link closed while the item waited is dropped
// with a warning: it reaches neither the other player's link nor the data
// channel.
TEST(WebsocketSession, AReplyWhoseLinkClosedIsDropped) {
  SessionRig rig;
  zeb_test::WebsocketTestClient leaving;
  zeb_test::WebsocketTestClient other;
  ASSERT_TRUE(OpenTwoPlayers(rig, leaving, other));

  // The work thread is held while the set-user request waits and its link closes.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rig.handler->PostPendingWork({[&entered, released] {
                                  entered.set_value();
                                  released.wait();
                                },
                                "hold"},
                               "");
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  NUX::PROTOCOLS::GSMSetUserInfo user;
  user.set_user_id("user-1");
  std::string frame;
  zg::ProtoPacker::Instance().Pack({3, 10, 9}, &user, frame);
  zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return leaving.SendBinary(frame); }));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return log.Of("func:ClientContext::DoSetUser") == 1; }));
  leaving.Close();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !rig.handler->IsLinkOpen(4242); }));
  release.set_value();
  EXPECT_TRUE(zeb_test::WaitUntil(
      [&] { return log.Of("websocket server: session 4242 closed before its reply, which is dropped") == 1; }));
  rig.RunOnWorkThread([] {});
  EXPECT_TRUE(rig.transport->FramesWith(3, 10, 9).empty());
  for (const auto& message : other.Messages()) {
    zg::transLayerHeader header;
    ASSERT_TRUE(header.ReadFrom(message.payload.data(), message.payload.size()));
    EXPECT_FALSE(header.major == 10 && header.minor == 9) << "the reply reached another player";
  }
  rig.handler->StopWebsocketServer();
}

// A link whose player has left the session is closed at its next frame,
// with the reason, instead of being kept open for nobody.
TEST(WebsocketSession, ALinkWhosePlayerHasGoneIsClosedAtItsNextFrame) {
  SessionRig rig;
  rig.OnlinePlayer(1, "dev-1")->SetSessionId(4242);
  const std::uint16_t port = StartWebsocket(rig);
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(OpenLink(rig, player, port, 4242));
  rig.handler->Contexts().ResetClientContext(1, true);
  ASSERT_TRUE(player.SendText(EmptyInputFrame(2)));
  const auto closed = player.WaitClosed();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, "no player of this session");
  EXPECT_EQ(rig.core.Count("DispatchInputOp 0"), 0u);
  rig.handler->StopWebsocketServer();
}

}  // namespace
