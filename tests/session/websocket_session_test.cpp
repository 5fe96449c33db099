// A player's client over the real local websocket server: its frames reach
// the context of its own session, and its input reaches the game only when
// that context holds an input slot.
#include <gtest/gtest.h>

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

// An input frame without a body: plain ASCII bytes, so a text message carries it.
std::string EmptyInputFrame() {
  zg::transLayerHeader header;
  header.SetDefaults();
  header.proj_flag = 0x5a45;
  header.linkSide = 3;
  header.major = 1;
  header.minor = 2;
  header.length = zg::transLayerHeader::kSize;
  std::string frame;
  header.AppendTo(frame);
  return frame;
}

TEST(WebsocketSession, FramesGoToTheContextOfTheirSessionAndOnlyASlotInjects) {
  SessionRig rig;
  auto first = rig.OnlinePlayer(1, "dev-1");  // no input slot
  auto own = rig.OnlinePlayer(2, "dev-2");
  own->SetSessionId(222);
  ASSERT_TRUE(rig.handler->Contexts().BindInputAccount(2, 0));
  const std::uint16_t port = zeb_test::ReservedLoopbackPort();
  auto order = StartOrder(1);
  order.mutable_rtc_spec()->set_signal_ws_port(port);
  rig.handler->StartWebsocketServer(order);

  struct Case {
    const char* target;
    std::size_t injected;  // input calls for slot 0 after this client's frame
  } cases[] = {
      {"/?sid=999&playToken=play-token-1", 0},  // an unknown session: the first context, which has no slot
      {"/?sid=222&playToken=play-token-1", 1},  // its own context, holding slot 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = rig.core.Count("DispatchInputOp 0");
    zeb_test::RuntimeLogDelta log;
    zeb_test::WebsocketTestClient client;
    ASSERT_TRUE(client.Connect(port, c.target));
    ASSERT_TRUE(client.SendText(EmptyInputFrame()));
    if (c.injected != 0) {
      EXPECT_TRUE(zeb_test::WaitUntil([&] { return rig.core.Count("DispatchInputOp 0") == before + 1; }));
    } else {
      EXPECT_TRUE(zeb_test::WaitUntil([&] { return log.Of("no input slot, input dropped, player:1") == 1; }));
      rig.RunOnWorkThread([] {});
      EXPECT_EQ(rig.core.Count("DispatchInputOp 0"), before);
    }
    client.Close();
  }
  rig.handler->StopWebsocketServer();
}

// Two players hold the play token, each on a link of its own session id.
// Each hears its own answers whichever link opened last; the stop order
// reaches both; and when one link closes, the one still open is served,
// whichever closed first.
TEST(WebsocketSession, TwoLinksOfOneSessionEachHearTheirOwnAnswersAndTheOpenOneIsServed) {
  constexpr std::int64_t kOlder = 4242;
  constexpr std::int64_t kNewer = 4343;
  for (const std::int64_t closing : {kNewer, kOlder}) {
    SCOPED_TRACE(closing == kNewer ? "the newer link closes first" : "the older link closes first");
    SessionRig rig;
    rig.OnlinePlayer(1, "dev-1")->SetSessionId(static_cast<std::int32_t>(kOlder));
    const std::uint16_t port = zeb_test::ReservedLoopbackPort();
    auto order = StartOrder(1);
    order.mutable_rtc_spec()->set_signal_ws_port(port);
    rig.handler->StartWebsocketServer(order);
    rig.handler->SetTransportMode(static_cast<int>(zg::TransportMode::kWebsocket));

    std::map<std::int64_t, std::unique_ptr<zeb_test::WebsocketTestClient>> players;
    for (const std::int64_t sid : {kOlder, kNewer}) {
      players[sid] = std::make_unique<zeb_test::WebsocketTestClient>();
      ASSERT_TRUE(players[sid]->Connect(port, "/?sid=" + std::to_string(sid) + "&playToken=play-token-1"));
      ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.handler->WsSessionId() == sid; }));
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

    const std::int64_t staying = closing == kNewer ? kOlder : kNewer;
    players[closing]->Close();
    players.erase(closing);
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.handler->WsSessionId() == staying; }));
    EXPECT_EQ(rig.handler->GetTransportMode(), zg::TransportMode::kWebsocket);
    EXPECT_TRUE(pinged(staying));
    EXPECT_TRUE(rig.handler->SendPacket("to the link still open"));
    EXPECT_TRUE(zeb_test::WaitUntil([&] {
      for (const auto& message : players[staying]->Messages()) {
        if (message.payload == "to the link still open") return true;
      }
      return false;
    }));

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
  rig.OnlinePlayer(1, "dev-1")->SetSessionId(4242);
  const std::uint16_t port = zeb_test::ReservedLoopbackPort();
  auto order = StartOrder(1);
  order.mutable_rtc_spec()->set_signal_ws_port(port);
  ASSERT_TRUE(rig.handler->StartWebrtcServer(order));
  rig.handler->StartWebsocketServer(order);
  zeb_test::WebsocketTestClient older;
  zeb_test::WebsocketTestClient newer;
  ASSERT_TRUE(older.Connect(port, "/?sid=4242&playToken=play-token-1"));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.handler->WsSessionId() == 4242; }));
  ASSERT_TRUE(newer.Connect(port, "/?sid=4343&playToken=play-token-1"));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.handler->WsSessionId() == 4343; }));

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

// While both links are open the stop order reaches both players.
TEST(WebsocketSession, TheStopOrderReachesEveryOpenLink) {
  SessionRig rig;
  rig.OnlinePlayer(1, "dev-1")->SetSessionId(4242);
  const std::uint16_t port = zeb_test::ReservedLoopbackPort();
  auto order = StartOrder(1);
  order.mutable_rtc_spec()->set_signal_ws_port(port);
  rig.handler->StartWebsocketServer(order);
  rig.handler->SetTransportMode(static_cast<int>(zg::TransportMode::kWebsocket));
  zeb_test::WebsocketTestClient older;
  zeb_test::WebsocketTestClient newer;
  ASSERT_TRUE(older.Connect(port, "/?sid=4242&playToken=play-token-1"));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.handler->WsSessionId() == 4242; }));
  ASSERT_TRUE(newer.Connect(port, "/?sid=4343&playToken=play-token-1"));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.handler->WsSessionId() == 4343; }));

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

}  // namespace
