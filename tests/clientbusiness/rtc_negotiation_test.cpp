/*
 * Drives the offer and answer exchange through the session handler and checks the replies sent to
 * the indexer, then checks two plain functions behind the engine's events, the bit rate filter and
 * the stats report. In the exchange a player is seated, the WebRTC server started, an offer asked
 * for and an answer handed in. Replies are read back from the recording owner as frames, and the
 * engine's side is scripted and observed through its control.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <json/reader.h>
#include <json/value.h>

#include "ClientBusinessHandler/RtcStatsReport.h"
#include "common/Clock.h"
#include "common/DebugInfoSettings.h"
#include "clientbusiness/rtc_fixture.h"
#include "protocol_common.pb.h"
#include "sdk_zeb.pb.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using SendSDP = Q9::PROTOCOLS::RTCWebrtcSendSDP;
using zeb_session_test::RtcSession;

SendSDP OnlyReply(zeb_session_test::TokenOwner& owner) {
  const auto frames = owner.IndexerFrames();
  EXPECT_EQ(frames.size(), 1u);
  SendSDP reply;
  // The message starts after the first 14 bytes of the frame. Without any frame the caller gets a
  // default reply and a failed expectation rather than a crash.
  if (!frames.empty()) reply.ParseFromString(frames.back().substr(14));
  return reply;
}

TEST(RtcNegotiation, AskOfferAnswersEveryCaseExactlyOnce) {
  // The rows follow the checks an offer passes: token, context, then the session description. A
  // missing peer connection and a failing CreateSdp are reported with the same code, 116021.
  struct Case {
    const char* name;
    const char* current_token;
    const char* offered_token;
    bool seat;
    bool start_server;
    bool fail_sdp;
    std::int32_t error_code;
  } cases[] = {
      {"bad token", "good-token", "wrong", true, true, false, 116009},
      {"empty current token", "", "", true, true, false, 116009},
      {"no context", "good-token", "good-token", false, false, false, 116001},
      {"first offer", "good-token", "good-token", true, true, false, 0},
      {"offer without peer connection", "good-token", "good-token", true, false, false, 116021},
      {"create sdp fails", "good-token", "good-token", true, true, true, 116021},
  };
  // These switches are held by one object for the process, not by a session, so setting them once
  // before the loop serves every row.
  zg::DebugInfoValues switches;
  switches.play_token = 1;
  zg::DebugInfoSettings::instance().Set(switches);
  for (const auto& c : cases) {
    RtcSession session;
    session.owner.token = c.current_token;
    if (c.seat) session.SeatPlayer(42);
    if (c.start_server) { ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame())) << c.name; }
    // Set after the server has started, so that the peer connection exists and only the making of
    // the description fails.
    session.control->SetCreateSdpFails(c.fail_sdp);
    Q9::PROTOCOLS::RTCWebrtcAskOffer request;
    request.set_play_token(c.offered_token);
    session.handler->DoAskOffer(request);
    const SendSDP reply = OnlyReply(session.owner);
    EXPECT_EQ(reply.error_code(), c.error_code) << c.name;
    EXPECT_EQ(reply.sdp_type(), SendSDP::Offer) << c.name;
    EXPECT_EQ(reply.containerid(), 77) << c.name;
    // Both sides are truth values: a description beginning with "v=0" must be there on success and
    // must be absent on every error.
    EXPECT_EQ(reply.sdp().rfind("v=0", 0) == 0, c.error_code == 0) << c.name;
  }
}

TEST(RtcNegotiation, SecondOfferKicksWebPlayerAndRebuildsThePeerConnection) {
  RtcSession session;
  session.SeatPlayer(42);
  NUX::PROTOCOLS::GSMStartGame game;
  game.set_client_type(Q9::PROTOCOLS::ClientType(6));
  ASSERT_TRUE(session.handler->StartWebrtcServer(game));
  Q9::PROTOCOLS::RTCWebrtcAskOffer request;
  request.set_play_token("good-token");
  session.handler->DoAskOffer(request);
  SendSDP answer;
  answer.set_sdp_type(SendSDP::Answer);
  answer.set_sdp("v=0\r\n");
  session.handler->DoRecvAnswerSDP(answer);
  EXPECT_EQ(session.owner.IndexerFrames().size(), 1u);  // a good answer sends nothing
  // The link comes up some time after the answer was handed in, and the second offer is meant to
  // meet a connected player.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return session.handler->IsRtcConnected(); }));
  // Drops the calls of the first negotiation, so the list below holds the second offer's work
  // only.
  session.control->Reset();
  session.handler->DoAskOffer(request);
  const auto calls = session.control->Calls();
  // The order matters: the kick travels over the old link and has to go out before Release, after
  // which the wrapper refuses messages. StartA, StartB and CreateSdp then need the new Initialize.
  const std::vector<std::string> expected{"SendMessage", "StopA", "StopB", "Release", "Initialize",
                                          "StartA",      "StartB", "CreateSdp 0"};
  EXPECT_EQ(calls, expected);
  ASSERT_EQ(session.control->SentMessages().size(), 1u);  // the CloudKick
  // Counted over the whole test, one reply per offer, since resetting the control leaves the
  // owner's frames alone.
  EXPECT_EQ(session.owner.IndexerFrames().size(), 2u);
}

// A peer connection the engine cannot rebuild (it could not have the
// descriptors, say) is refused in the reply, and the next offer is built
// again once the engine can.
TEST(RtcNegotiation, AReofferTheEngineCannotBuildIsRefusedInTheReply) {
  RtcSession session;
  session.SeatPlayer(42);
  ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame()));
  Q9::PROTOCOLS::RTCWebrtcAskOffer request;
  request.set_play_token("good-token");
  session.handler->DoAskOffer(request);
  const zeb_test::RuntimeLogDelta log;
  // Set only now, because the first offer uses the peer connection made by StartWebrtcServer. The
  // second has to build a new one and meets the failure.
  session.control->SetInitializeResult(-2);
  session.handler->DoAskOffer(request);
  session.control->SetInitializeResult(0);
  session.handler->DoAskOffer(request);
  const auto frames = session.owner.IndexerFrames();
  // One reply for each offer, the refused one included; frames[0] belongs to the first offer and
  // is not looked at.
  ASSERT_EQ(frames.size(), 3u);
  SendSDP refused;
  SendSDP rebuilt;
  refused.ParseFromString(frames[1].substr(14));
  rebuilt.ParseFromString(frames[2].substr(14));
  // Differs from the 116021 of a missing description: here the connection itself could not be
  // made.
  EXPECT_EQ(refused.error_code(), 116020);
  EXPECT_EQ(refused.msg(), "Failed to create peerconnection");
  EXPECT_FALSE(refused.has_sdp());
  EXPECT_EQ(log.Of("rtc: ask offer message response failed (peerconnection)"), 1u);
  // The failed rebuild must leave nothing behind that stops the next one.
  EXPECT_EQ(rebuilt.error_code(), 0);
  EXPECT_EQ(rebuilt.sdp().rfind("v=0", 0), 0u);
}

TEST(RtcNegotiation, UnusableAnswerIsReportedToTheIndexer) {
  const struct {
    const char* name;
    SendSDP::WebrtcSDPType type;
    const char* sdp;
  } cases[] = {
      {"an offer", SendSDP::Offer, "v=0\r\n"},
      {"no sdp", SendSDP::Answer, nullptr},
      {"refused by the engine", SendSDP::Answer, "not a description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtcSession session;
    session.SeatPlayer(42);
    ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame()));
    SendSDP answer;
    answer.set_sdp_type(c.type);
    // A null leaves the field unset, so that row tests a missing description and not one with bad
    // content.
    if (c.sdp != nullptr) answer.set_sdp(c.sdp);
    session.handler->DoRecvAnswerSDP(answer);
    const SendSDP reply = OnlyReply(session.owner);
    // The three causes look alike to the indexer: same code, same type and same message.
    EXPECT_EQ(reply.error_code(), 116022);
    EXPECT_EQ(reply.sdp_type(), SendSDP::Answer);
    EXPECT_EQ(reply.msg(), "Failed to set answer");
  }
}

// A player that sends answers and closes its link, over and over, costs the
// log one line a second for the replies it never reads, with the count of
// those held back.
TEST(RtcNegotiation, RepliesDroppedForAClosedLinkArePacedInTheLog) {
  zg::ManualClock clock;
  RtcSession session(clock);
  session.SeatPlayer(42);
  const zeb_test::RuntimeLogDelta log;
  const SendSDP no_answer;  // refused before the engine: its reply goes to the closed link
  // Nothing in this test opens link 4242, so each of the 50 replies has nowhere to go. The first
  // is logged and 49 are held back, as the manual clock stands still.
  for (int i = 0; i < 50; ++i) session.handler->OnClientSdpAnswer(no_answer, 4242);
  EXPECT_EQ(log.Of("closed before its negotiation reply, which is dropped"), 1u);
  clock.Advance(std::chrono::seconds(1));
  session.handler->OnClientSdpAnswer(no_answer, 4242);
  EXPECT_EQ(log.Of("closed before its negotiation reply, which is dropped"), 2u);
  // The count covers only the replies held back, 50 - 1 = 49, and not the one that brings this
  // line.
  EXPECT_EQ(log.Of("closed before its negotiation reply, which is dropped (49 more since the last line)"), 1u);
}

TEST(RtcEvents, BitrateFilterKeepsOnlyChangesOutsideTheReserve) {
  // A change is dropped when it is smaller than the reserve: 3000 against 2800 is 200, below 500.
  // A change of exactly 500, to 3300 or 2300, is kept, and so is a change of 0 with a reserve of
  // 0. A last value of 0 gets no special treatment: 400 is still within 500 of it.
  struct Case {
    bool enable;
    std::int32_t reserve, last, kbps;
    bool discarded;
  } cases[] = {{true, 500, 2800, 3000, true},  {true, 500, 2800, 3300, false}, {true, 500, 2800, 2300, false},
               {true, 500, 0, 400, true},      {false, 500, 2800, 3000, false}, {true, 0, 2800, 2800, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(zg::BitrateDiscarded({c.enable, c.reserve}, c.last, c.kbps), c.discarded) << c.last << " " << c.kbps;
  }
}

TEST(RtcEvents, StatsWalkTakesCandidatePairAndVideoOutRtp) {
  // A negative round trip becomes 0, and bwe is divided by 1000 with the rest cut off, so 999
  // gives 0 and 2500000 gives 2500. Protection is the FEC rate in percent of the media rate: 10 of
  // 100 gives 10, and 3 with a media rate of 0 gives 300, as if it were 1. Of two video entries
  // the later one wins, a text in place of a number counts as 0, and stats that are not an array
  // are ignored.
  struct Case {
    const char* json;
    std::uint32_t rtt, bwe, fec_protect, pacer, lost, sender, fec_type;
  } cases[] = {
      {R"([{"index":"candidate-pair","rttMs":-5,"bwe":999}])", 0, 0, 0, 0, 0, 0, 0},
      {R"([{"index":"candidate-pair","rttMs":30,"bwe":2500000}])", 30, 2500, 0, 0, 0, 0, 0},
      {R"([{"index":"out-rtp","kind":"audio","fecBitrate":5,"mediaBitrate":10,"pacerDelayMs":4}])", 0, 0, 0, 0, 0,
       0, 0},
      {R"([{"index":"out-rtp","kind":"video","fecBitrate":3,"mediaBitrate":0,"pacerDelayMs":4,"fractionLost":2,
           "senderDelayMs":6,"fecType":1}])",
       0, 0, 300, 4, 2, 6, 1},
      {R"([{"index":"out-rtp","kind":"video","fecBitrate":50,"mediaBitrate":200,"pacerDelayMs":"x"},
           {"index":"out-rtp","kind":"video","fecBitrate":10,"mediaBitrate":100}])",
       0, 0, 10, 0, 0, 0, 0},
      {R"({"index":"candidate-pair","rttMs":30})", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Json::Value stats;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string text = c.json;
    // Stops on a typing error in the table, which could otherwise pass for stats that report
    // nothing.
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &stats, nullptr)) << c.json;
    Q9::PROTOCOLS::ServerStatisticReport report;
    zg::EncoderFigures figures{7, 59.9f, 21, 60};
    zg::FillServerReport(stats, figures, report);
    EXPECT_EQ(report.rtt(), c.rtt) << c.json;
    EXPECT_EQ(report.bwe_kbps(), c.bwe) << c.json;
    EXPECT_EQ(report.fec_protect(), c.fec_protect) << c.json;
    EXPECT_EQ(report.pacer_time(), c.pacer) << c.json;
    EXPECT_EQ(report.lossrate(), c.lost) << c.json;
    EXPECT_EQ(report.sender_ms(), c.sender) << c.json;
    EXPECT_EQ(report.fec_type(), c.fec_type) << c.json;
    // The encoder's figures are filled in for every row, even when the stats are ignored; 59.9 is
    // cut to 59, not rounded.
    EXPECT_EQ(report.enc_fps(), 59u);
    EXPECT_EQ(report.game_fps(), 60u);
  }
}

}  // namespace
