// The start order's road: the core's result as the indexer's reply, the
// seat of the order's player, the streaming configuration and the start of
// the WebRTC engine and the local websocket server.
#include <gtest/gtest.h>

#include <string>

#include "ClientBusinessHandler/ClientContext.h"
#include "protocol/ProtoPacker.h"
#include "sdk_zeb.pb.h"
#include "session/session_test_support.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

using namespace zeb_session18;
using Reply = Q9::PROTOCOLS::StartAppStream_R;

// Needs an existing SessionRig, because its constructor sets the project flag on the shared packer
// used here.
std::string OrderFrame(const NUX::PROTOCOLS::GSMStartGame& order) {
  std::string frame;
  zg::ProtoPacker::Instance().Pack({4, 23, 3}, &order, frame);
  return frame;
}

// Expects exactly one indexer frame, so tests that send two orders wait for the frame count
// themselves. After a timeout it returns an empty reply, which keeps front() from being called on
// an empty vector.
Reply WaitForStartReply(SessionRig& rig) {
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return !rig.core.IndexerFrames().empty(); }));
  const auto frames = rig.core.IndexerFrames();
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? Reply() : BodyOf<Reply>(frames.front());
}

bool Has(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(StartRoad, CoreResultsBecomeTheIndexerReplyAndOnlySuccessCarriesTheToken) {
  // Each row holds the core's result and code, followed by the code and text the indexer must get.
  // Core code 66, for example, has to come out as 116005, while 71 ends in the general "Unknown
  // error".
  struct Case {
    bool started;
    std::int32_t code;
    std::int32_t error_code;
    const char* text;
  } cases[] = {
      {true, 0, 0, "ok"},
      {false, 66, 116005, "The game configuration file format is incorrect and cannot be read"},
      {false, 70, 116003, "Startup directory invalid"},
      {false, 72, 116002, "Repeatedly starting the game"},
      {false, 73, 116006, "Failed to recover archive"},
      {false, 74, 116004, "Failed to prepare the game runtime environment, please check the script"},
      {false, 76, 116007, "Failed to create game process"},
      {false, 78, 116010, "The game xml file save to local failed"},
      {false, 79, 116011, "The game xml file not exist"},
      {false, 71, 116001, "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new rig for each row starts with empty call and frame lists, which the counts of one below
    // depend on.
    SessionRig rig;
    // Scripted before the order goes out, since a handler thread may read both as soon as the
    // frame is handed over.
    rig.core.start_result = c.started;
    rig.core.start_code = c.code;
    rig.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
    const Reply reply = WaitForStartReply(rig);
    EXPECT_EQ(reply.error_code(), c.error_code);
    EXPECT_EQ(reply.err_msg(), c.text);
    // An unset protobuf string reads as empty, so this comparison also covers a refusal that
    // leaves the field out.
    EXPECT_EQ(reply.play_token(), c.started ? "play-token-1" : "");
    EXPECT_EQ(rig.core.Count("RefreshPlayToken 1"), c.started ? 1u : 0u);
    // Seated either way, under the order's own account.
    auto seated = rig.handler->Contexts().FirstContext();
    ASSERT_TRUE(seated);
    EXPECT_EQ(seated->Account(), 4242);
    // The engine is set up only for a started game.
    EXPECT_EQ(Has(rig.control->Calls(), "StartA"), c.started);
  }
}

TEST(StartRoad, TheOrdersPlayerIsTheHostWithTheInputSlot) {
  SessionRig rig;
  rig.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
  // Waiting for the reply comes first, because the order is worked off on another thread and the
  // context is complete only afterwards.
  EXPECT_EQ(WaitForStartReply(rig).error_code(), 0);
  auto host = rig.handler->Contexts().FirstContext();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->GetRole(), NUX::PROTOCOLS::HOST);
  EXPECT_EQ(host->InputIndex(), 0);
  EXPECT_EQ(rig.handler->Contexts().PrimaryAccount(), 4242);
  EXPECT_EQ(host->SessionId(), 5150);
  EXPECT_EQ(rig.handler->GetOnlineInfo().game_id(), 812);
  // The order carries a timeout of 30 and the handler reports milliseconds, hence 30 * 1000.
  EXPECT_EQ(rig.handler->NoInputTimeoutMs(), 30000u);
  // The stored request holds the first variant merged, without a format.
  const auto stored = host->StartStreamingRequest();
  EXPECT_FALSE(stored.media_settings().has_enc_format());
  // The width comes from the first variant, the GOP of 120 from the stable video part and 48000
  // from the audio part, so this shows that all three were merged into one message.
  EXPECT_EQ(stored.media_settings().image_width(), 1280u);
  EXPECT_EQ(stored.media_settings().video_gop(), 120u);
  EXPECT_EQ(stored.media_settings().audio_sample_rate(), 48000u);
}

TEST(StartRoad, AnOrderWithoutEncodeListsAnswersEncoderParameterErrorAndNoToken) {
  SessionRig rig;
  auto order = StartOrder(4242);
  order.clear_streaming_encode();
  rig.handler->CreateClientContext(OrderFrame(order));
  const Reply reply = WaitForStartReply(rig);
  EXPECT_EQ(reply.error_code(), 116008);
  EXPECT_EQ(reply.err_msg(), "Encoder parameter error");
  // Stricter than comparing with an empty string: the field must not be set at all.
  EXPECT_FALSE(reply.has_play_token());
  EXPECT_FALSE(Has(rig.control->Calls(), "StartA"));
}

TEST(StartRoad, ARefusedStreamingCheckAnswersEncoderParameterError) {
  SessionRig rig;
  // The core would still start the game, as start_result stays true, so the error below can only
  // stem from the refused streaming check.
  rig.core.check_result = false;
  rig.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
  const Reply reply = WaitForStartReply(rig);
  EXPECT_EQ(reply.error_code(), 116008);
  EXPECT_FALSE(reply.has_play_token());
}

TEST(StartRoad, OrdersBeforeAnySeatReuseTheOneOrderContext) {
  // Created before the rig, so that the context's creation falls within the counted log lines.
  zeb_test::RuntimeLogDelta log;
  SessionRig running;
  running.core.start_result = false;
  running.core.start_code = 72;
  running.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
  // Sent without waiting for the first answer. Both orders must reach the core and get a reply,
  // yet share one context.
  running.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return running.core.IndexerFrames().size() == 2; }));
  EXPECT_EQ(running.core.Count("StartGameWithRequest 812"), 2u);
  EXPECT_EQ(running.handler->Contexts().Count(), 1u);
  EXPECT_EQ(log.Of("create cc object"), 1u);
}

// The order context has ended its threads once its player left: a later
// order gets a new context rather than going unanswered.
TEST(StartRoad, AnOrderAfterTheOrderContextClosedIsAnsweredByANewOne) {
  zeb_test::RuntimeLogDelta log;
  SessionRig rig;
  rig.core.start_result = false;
  rig.core.start_code = 72;
  rig.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.core.IndexerFrames().size() == 1; }));
  // The shared pointer keeps the context alive, so IsClosed can still be asked once the manager
  // has let go of it.
  auto first = rig.handler->Contexts().FirstContext();
  ASSERT_TRUE(first);
  rig.RunOnWorkThread([&] { first->OnClose(); });
  // Both conditions matter: an order sent while the manager still returns the old context would
  // not test the replacement.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return first->IsClosed() && !rig.handler->Contexts().FirstContext(); }));
  rig.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.core.IndexerFrames().size() == 2; }));
  EXPECT_EQ(log.Of("create cc object"), 2u);
}

TEST(StartRoad, LaterStreamingRequestsApplyTheFirstVariantOfTheRunningCodec) {
  SessionRig rig;
  rig.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
  ASSERT_EQ(WaitForStartReply(rig).error_code(), 0);
  auto context = rig.handler->Contexts().FirstContext();
  ASSERT_TRUE(context);
  // The player's own request starts the stream with the merged settings.
  auto request = StartOrder(4242);
  NUX::PROTOCOLS::GSMStartStreaming streaming;
  zg::ClientContext::FillStreamingRequest(request, streaming);
  // Picks the order's second variant. Format 2 becomes the running codec, with a width of 1920 and
  // the scripted channel 3, and the rows below build on that state.
  rig.RunOnWorkThread([&] { context->SelectEncoder(2); });
  ASSERT_EQ(rig.core.Count("StartStreaming"), 1u);
  EXPECT_EQ(context->State(), zg::kStateOnline);
  EXPECT_EQ(context->VideoChannel(), 3u);
  EXPECT_EQ(context->Online().media_settings().image_width(), 1920u);

  struct Case {
    const char* name;
    // The rows run in order on one rig. The third expects no change because the second has already
    // applied the width of 1600.
    std::vector<std::pair<std::int32_t, std::uint32_t>> variants;  // format, width
    std::int32_t error_code;
    const char* text;
    const char* change;  // the channel the core is asked to open, or ""
  } cases[] = {
      {"no variant of the running codec", {{1, 800}}, 9, "NotFound Expected Encode at 2nd start streaming", ""},
      {"first of two matching variants", {{2, 1600}, {2, 800}}, 0, "OK.", "OpenVideoStreamChannel 1600x900 6000"},
      {"same settings change nothing", {{2, 1600}}, 0, "OK.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call list grows over all rows, so the difference is what counts: the second row gives 1
    // - 0 = 1 and the third 1 - 1 = 0.
    const std::size_t opened_before = rig.core.Count("OpenVideoStreamChannel 1600x900 6000");
    NUX::PROTOCOLS::GSMStartStreaming later;
    later.set_cid(4242);
    for (const auto& [format, width] : c.variants) {
      auto* variant = later.mutable_streaming_encode()->add_video_encode_variably();
      variant->set_enc_format(Q9::PROTOCOLS::StreamEncFormat(format));
      variant->set_image_width(width);
      // Height, bit rate and frame rate are equal in all variants, leaving format and width to
      // tell them apart.
      variant->set_image_height(900);
      variant->set_video_bit_rate(6000);
      variant->set_video_fps(30);
    }
    NUX::PROTOCOLS::GSMStartStreaming_R reply;
    rig.RunOnWorkThread([&] {
      // Capturing the reply by reference works because RunOnWorkThread waits for the call. The
      // answer therefore has to be given within DoStreamingConfig, not later.
      context->DoStreamingConfig(later, [&](const NUX::PROTOCOLS::GSMStartStreaming_R& result) { reply = result; });
    });
    EXPECT_EQ(reply.error_code(), c.error_code);
    EXPECT_EQ(reply.error_msg(), c.text);
    const std::size_t opened = rig.core.Count("OpenVideoStreamChannel 1600x900 6000") - opened_before;
    EXPECT_EQ(opened, *c.change != '\0' ? 1u : 0u);
  }
}

TEST(StartRoad, AFirstRequestWithAnEmptyVariantListIsRefusedEvenWithMediaSettings) {
  SessionRig rig;
  auto context = rig.handler->Contexts().NewClientContext();
  NUX::PROTOCOLS::GSMStartStreaming request;
  request.set_cid(9);
  // Setting just the audio part makes streaming_encode present while its variant list stays empty,
  // which differs from a request without the field.
  request.mutable_streaming_encode()->mutable_audio_encode()->set_audio_bit_rate(64);
  request.mutable_media_settings()->set_image_width(640);
  NUX::PROTOCOLS::GSMStartStreaming_R reply;
  rig.RunOnWorkThread([&] {
    context->DoStreamingConfig(request, [&](const NUX::PROTOCOLS::GSMStartStreaming_R& result) { reply = result; });
  });
  EXPECT_EQ(reply.error_code(), 9);
  EXPECT_EQ(reply.error_msg(), "streaming_encode parameter invalid!");
  // The refusal has to come before the core is asked to check anything.
  EXPECT_EQ(rig.core.Count("CheckStartStreaming"), 0u);
}

TEST(StartRoad, EncoderSelectionCases) {
  SessionRig rig;
  rig.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
  ASSERT_EQ(WaitForStartReply(rig).error_code(), 0);
  auto context = rig.handler->Contexts().FirstContext();
  ASSERT_TRUE(context);
  // The stored settings carry no format: format 0 is "no change".
  zeb_test::RuntimeLogDelta log;
  // The unset stored format reads as 0 and so equals the selected one. Both messages are expected
  // from this single call.
  rig.RunOnWorkThread([&] { context->SelectEncoder(0); });
  EXPECT_EQ(log.Of("Select encode no change."), 1u);
  EXPECT_EQ(log.Of("select video code err,"), 1u);
  // The order offers formats 1 and 2, so 5 finds no variant. Neither this selection nor the one
  // before may start a stream, which the count of zero confirms.
  rig.RunOnWorkThread([&] { context->SelectEncoder(5); });
  EXPECT_EQ(log.Of("Selected_Format_Not_Found, can not streaming!!!"), 1u);
  EXPECT_EQ(rig.core.Count("StartStreaming"), 0u);
  rig.RunOnWorkThread([&] { context->SelectEncoder(1); });
  ASSERT_EQ(rig.core.Count("StartStreaming"), 1u);
  EXPECT_EQ(context->Online().media_settings().enc_format(), 1);
  EXPECT_EQ(context->Online().media_settings().image_width(), 1280u);
  // The order does not set this field, so it must be switched on while the settings are prepared.
  EXPECT_TRUE(context->Online().media_settings().repeat_spspps());
  // The 7 is the codec method from the order's stable video part, carried over into the merged
  // settings.
  EXPECT_EQ(context->Online().media_settings().video_codec_type(), 7u);
}

// A streaming request that needs a new channel (here a GOP of 1) replaces
// the running one; the new channel takes over its state: streaming when the
// replaced one streamed (nobody would ask for the key frame that resumes a
// paused one), paused when it was paused (the peer's key-frame request will
// resume it). The player's first channel opens paused.
TEST(StartRoad, AReplacingChannelStreamsWhenTheReplacedOneStreamed) {
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed);
    SessionRig rig;
    rig.handler->CreateClientContext(OrderFrame(StartOrder(4242)));
    ASSERT_EQ(WaitForStartReply(rig).error_code(), 0);
    auto context = rig.handler->Contexts().FirstContext();
    ASSERT_TRUE(context);
    rig.RunOnWorkThread([&] { context->SelectEncoder(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264); });
    ASSERT_EQ(rig.core.Count("StartStreaming"), 1u);
    ASSERT_EQ(context->VideoChannel(), 3u);
    rig.core.streaming_channel = streamed ? 3 : 0;
    // The next start hands out 4, which makes the new channel distinguishable from the replaced
    // one.
    rig.core.opened_channel = 4;
    NUX::PROTOCOLS::GSMStartStreaming request;
    request.set_cid(4242);
    request.set_game_id(812);
    // The running stream has the order's GOP of 120, so a value of 1 is a real change.
    request.mutable_media_settings()->set_video_gop(1);
    rig.RunOnWorkThread([&] { context->StartStreaming(request); });
    ASSERT_EQ(rig.core.Count("StartStreaming"), 2u);
    EXPECT_EQ(rig.core.Count("DoRemoveVStreamChannel 3"), 1u);
    // One entry for each start: the first is false in both rounds, as there was nothing to take
    // over, and the second follows the replaced channel.
    EXPECT_EQ(rig.core.seats_keep_streaming, (std::vector<bool>{false, streamed}));
    EXPECT_EQ(rig.core.streaming_requests.back().media_settings().video_gop(), 1u);
    EXPECT_EQ(context->VideoChannel(), 4u);
  }
}

// The agent encodes VP8 as H.264: an order that offers only VP8 streams when
// the engine selects H.264, and selecting H.264 again changes nothing.
TEST(StartRoad, AVp8VariantServesTheH264TheEngineSelects) {
  SessionRig rig;
  auto order = StartOrder(4242);
  auto* variants = order.mutable_streaming_encode()->mutable_video_encode_variably();
  // Drops the H.265 variant. The remaining H.264 one is then relabelled as VP8 and keeps its width
  // of 1280, which identifies it below.
  variants->DeleteSubrange(1, 1);
  variants->Mutable(0)->set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_VP8);
  rig.handler->CreateClientContext(OrderFrame(order));
  ASSERT_EQ(WaitForStartReply(rig).error_code(), 0);
  auto context = rig.handler->Contexts().FirstContext();
  ASSERT_TRUE(context);
  zeb_test::RuntimeLogDelta log;
  rig.RunOnWorkThread([&] { context->SelectEncoder(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264); });
  ASSERT_EQ(rig.core.Count("StartStreaming"), 1u);
  EXPECT_EQ(context->Online().media_settings().image_width(), 1280u);
  // The running format must now compare equal to H.264, although the order named VP8; otherwise a
  // second start would be counted.
  rig.RunOnWorkThread([&] { context->SelectEncoder(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264); });
  EXPECT_EQ(log.Of("Select encode no change."), 1u);
  EXPECT_EQ(rig.core.Count("StartStreaming"), 1u);
}

TEST(StartRoad, SetUserAnswersByTheContextsAccount) {
  struct Case {
    bool with_cid;
    bool with_user;
    NUX::PROTOCOLS::GSMSetUserInfo_R::RetCode code;
  } cases[] = {
      {false, true, NUX::PROTOCOLS::GSMSetUserInfo_R::USER_NOT_ONLINE},
      {true, false, NUX::PROTOCOLS::GSMSetUserInfo_R::PARAMETER_INVALID},
      {true, true, NUX::PROTOCOLS::GSMSetUserInfo_R::OK},
  };
  for (const auto& c : cases) {
    SessionRig rig;
    auto context = rig.handler->Contexts().NewClientContext();
    // Gives the record an account without seating the context, so the answer depends on the
    // account alone.
    if (c.with_cid) context->EditOnline([](auto& online) { online.set_cid(31); });
    NUX::PROTOCOLS::GSMSetUserInfo request;
    if (c.with_user) request.set_user_id("u-31");
    rig.RunOnWorkThread([&] { context->DoSetUser(request); });
    // No polling is needed, because RunOnWorkThread returns after DoSetUser has finished and its
    // answer is expected by then.
    const auto frames = rig.transport->FramesWith(3, 10, 9);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(BodyOf<NUX::PROTOCOLS::GSMSetUserInfo_R>(frames[0]).code(), c.code);
    // The user id is stored only with an OK answer. In the first row the request carries "u-31",
    // yet the record must stay empty.
    EXPECT_EQ(context->Online().user_id(), c.code == NUX::PROTOCOLS::GSMSetUserInfo_R::OK ? "u-31" : "");
  }
}

// The player's record is written by the context's read thread (the engine's
// bit rates, as encoder changes) and by the work thread (set-user requests)
// at once: each takes it under its lock, so that ThreadSanitizer finds no
// race, and no change is lost.
TEST(StartRoad, EncoderChangesAndSetUserRequestsShareThePlayersRecord) {
  SessionRig rig;
  auto player = rig.OnlinePlayer(31, "dev-31");
  player->EditOnline([](NUX::PROTOCOLS::ClientOnline& online) {
    auto* running = online.mutable_media_settings();
    running->set_image_width(1280);
    running->set_image_height(720);
    running->set_video_fps(60);
    running->set_video_bit_rate(3000);
    running->set_video_max_bit_rate(5000);
    // The changes below never carry a minimum bit rate, so this value shows at the end whether
    // they were merged or replaced the whole settings.
    running->set_video_min_bit_rate(1000);
  });
  constexpr std::uint32_t kRounds = 200;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    Q9::PROTOCOLS::ModifyVideoEnc change;
    // Each round has its own rate, from 2000 up to 2199, so the last value proves that the last
    // change was applied.
    change.set_video_bit_rate(2000 + round);
    change.set_video_max_bit_rate(2000 + round);
    std::string frame;
    zg::ProtoPacker::Instance().Pack({3, 2, 2}, &change, frame);
    // The return value is the number of bytes taken; anything less than the full frame would mean
    // that a change got lost before the read thread saw it.
    ASSERT_EQ(player->PushReceived(frame.data(), frame.size(), zg::FrameOrigin::kAgentOrder), frame.size());
    NUX::PROTOCOLS::GSMSetUserInfo request;
    request.set_user_id("u-" + std::to_string(round));
    // Player and request are captured by value, since the task may run after this round's
    // variables are gone.
    rig.handler->PostPendingWork({[player, request] { player->DoSetUser(request); }, "set user"}, "set user");
  }
  // The read thread works at its own pace, so the test waits for the final rate of 2199 instead of
  // checking at once.
  EXPECT_TRUE(zeb_test::WaitUntil(
      [&] { return player->RunningMediaSettings().video_bit_rate() == 2000 + kRounds - 1; }));
  // An empty task used as a barrier: it is queued behind the set-user requests, so they are done
  // when it returns.
  rig.RunOnWorkThread([] {});
  EXPECT_EQ(player->Online().user_id(), "u-" + std::to_string(kRounds - 1));
  // The minimum set at the start must survive all 200 changes.
  EXPECT_EQ(player->RunningMediaSettings().video_min_bit_rate(), 1000u);
}

}  // namespace

namespace {

TEST(StartRoad, PrepareOnlineWithoutASeatAnswersNoMoreSeat) {
  zeb_session18::SessionRig rig;
  auto& manager = rig.handler->Contexts();
  manager.Start(true, 1, 0);  // one seat in all
  auto seated = manager.NewClientContext();
  seated->EditOnline([](auto& online) { online.set_cid(1); });
  NUX::PROTOCOLS::ClientOnline_R online;
  // Takes the only seat. Without this success the refusal below would prove nothing, so the test
  // ends here if it fails.
  ASSERT_TRUE(manager.SettleOnlineCC(seated, online));
  auto late = manager.NewClientContext();
  NUX::PROTOCOLS::GSMStartStreaming request;
  request.set_cid(2);
  request.set_game_id(812);
  NUX::PROTOCOLS::GSMStartStreaming_R reply;
  // Called directly on the test thread. The late context gets its account from the request, but
  // must be left without a seat when the answer is NO_MORE_SEAT.
  EXPECT_FALSE(late->PrepareOnline(request, reply));
  EXPECT_EQ(reply.error_code(), NUX::PROTOCOLS::GSMStartStreaming_R::NO_MORE_SEAT);
  EXPECT_EQ(reply.error_msg(), "prepare failed! no more seat !!!");
  EXPECT_FALSE(late->IsSeated());
  EXPECT_EQ(late->Online().player_role(), NUX::PROTOCOLS::GUEST);  // it came without an account
}

}  // namespace
