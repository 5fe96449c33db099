/*
 * Runs the RTC engine wrapper against small engine libraries loaded by path: a loop-back engine
 * that works and two that the loader must refuse. A test loads the library, calls Init for one
 * cid, makes calls for that cid or another, then compares the wrapper's answers with what the
 * engine's control recorded. The control is one object for the whole process, so the tests that
 * read it call Reset first and would otherwise see the calls of an earlier test. Where nothing
 * reaches the engine, the runtime log is the evidence instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "GSINNER.pb.h"
#include "GSM_GS.pb.h"
#include "ZEB_SDK.pb.h"
#include "ClientBusinessHandler/RtcEngineVersion.h"
#include "clientbusiness/rtc_fixture.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using zeb_session_test::LoopbackControl;

TEST(RtcEngineWrapper, LoadsOnlyACompleteLibraryThatMakesAnEngine) {
  // With no log file the counts below would have nothing to read, so the test stops here at once.
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  // The two libraries with a defect do load as files and fail later, at the lookup of the entry
  // points and at the creation of the engine. The last two rows fail earlier: a bare file name is
  // turned down for not being absolute, while an absolute path gets as far as the loader's own
  // error.
  struct Case {
    const char* path;
    bool loads;
    const char* reason;  // in the error lines of a refused library
  } cases[] = {{ZEB_RTC_LOOPBACK_PATH, true, ""},
               {ZEB_RTC_MISSING_DESTROY_PATH, false, "lacks an entry point"},
               {ZEB_RTC_FAILING_CREATE_PATH, false, "made no engine"},
               {"jqrtc.so", false, "can not load rtc dll, error:not an absolute path"},
               {"/nonexistent/jqrtc.so", false, "can not load rtc dll, error:/nonexistent/jqrtc.so: cannot open"}};
  for (const auto& c : cases) {
    // Made anew for each row and before the load, so that a count of 1 belongs to this library
    // alone.
    zeb_test::RuntimeLogDelta log;
    zg::RtcEngineWrapper wrapper(c.path);
    EXPECT_EQ(wrapper.LoadRtcLibrary(), c.loads) << c.path;
    EXPECT_EQ(!wrapper.Version().empty(), c.loads) << c.path;
    // The misspelt text is what the log really holds and must match it letter for letter.
    EXPECT_EQ(log.Of("rtc: load libary error"), c.loads ? 0u : 1u) << c.path;
    if (!c.loads) { EXPECT_EQ(log.Of(c.reason), 1u) << c.path; }
  }
}

TEST(RtcEngineWrapper, TheLoadedEnginesVersionIsKeptForTheWholeProcess) {
  // The version belongs to the process, so one left by a test that loaded an engine earlier has to
  // be cleared before the refused load is checked.
  zg::SetRtcEngineVersion("");
  zg::RtcEngineWrapper refused(ZEB_RTC_FAILING_CREATE_PATH);
  ASSERT_FALSE(refused.LoadRtcLibrary());
  // The refused library does export a version, "failing-create". It must not show up here: the
  // version is published only for a library that also made an engine.
  EXPECT_EQ(zg::RtcEngineVersion(), "");
  {
    zg::RtcEngineWrapper wrapper(ZEB_RTC_LOOPBACK_PATH);
    ASSERT_TRUE(wrapper.LoadRtcLibrary());
    EXPECT_EQ(zg::RtcEngineVersion(), wrapper.Version());
  }
  EXPECT_EQ(zg::RtcEngineVersion(), "rtc-loopback 1.0");  // outlives the wrapper
}

TEST(RtcEngineWrapper, RefusesEveryCallForAnotherPeerOrBeforeSetUp) {
  auto* control = LoopbackControl();
  ASSERT_NE(control, nullptr);
  control->Reset();
  zg::RtcEngineWrapper wrapper(ZEB_RTC_LOOPBACK_PATH);
  ASSERT_TRUE(wrapper.LoadRtcLibrary());
  NUX::PROTOCOLS::EncodedVideoStream frame;
  NUX::PROTOCOLS::GameAudioData audio;
  NUX::PROTOCOLS::GSMStartStreaming streaming;
  // Adds up the acceptances of ten calls, so 0 means that each of them was refused. The sum makes
  // every call even after a refusal, where a chain of && would stop at the first.
  auto every_call = [&](std::int64_t cid) {
    int accepted = 0;
    accepted += wrapper.CreateSdp(cid).has_value();
    accepted += wrapper.SetSdp(cid, "v=0\r\n");
    accepted += wrapper.StartA(cid) + wrapper.StartB(cid) + wrapper.StopA(cid) + wrapper.StopB(cid);
    accepted += wrapper.SendVideo(cid, 1, frame) + wrapper.SendAudio(cid, audio);
    accepted += wrapper.SendMessage(cid, "x") + wrapper.SetBitrate(cid, streaming);
    return accepted;
  };
  wrapper.Release();  // before any set-up: nothing reaches the engine
  EXPECT_EQ(every_call(5), 0);
  EXPECT_TRUE(control->Calls().empty());

  ASSERT_TRUE(wrapper.Init(5, NUX::PROTOCOLS::GSMStartGame(), {}));
  // The link is up for 5, so a call for 6 is refused because of its cid alone. The call list still
  // holding just Initialize shows that none of the ten was passed on.
  EXPECT_EQ(every_call(6), 0);
  EXPECT_EQ(control->Calls(), std::vector<std::string>{"Initialize"});
  EXPECT_TRUE(wrapper.Init(5, NUX::PROTOCOLS::GSMStartGame(), {}));  // connected: no second Initialize
  EXPECT_EQ(control->Calls().size(), 1u);
  // The counterpart to the refusals: the same kind of call goes through for the connected cid.
  EXPECT_TRUE(wrapper.StopA(5));
  wrapper.Release();
  EXPECT_EQ(wrapper.ConnectedCid(), 0);
  EXPECT_FALSE(wrapper.StopB(5));
  // Release being the last entry proves that the refused StopB stayed in the wrapper.
  EXPECT_EQ(control->Calls().back(), "Release");
}

// Frames keep coming while no peer is connected: the first refusal is
// logged, then one line a second with the count it stands for.
TEST(RtcEngineWrapper, RefusedMediaIsLoggedAtMostOnceASecond) {
  // Time moves only through Advance, so all calls of one round fall on the same instant however
  // slowly the test runs.
  zg::ManualClock clock;
  zg::RtcEngineWrapper wrapper(ZEB_RTC_LOOPBACK_PATH, clock);
  ASSERT_TRUE(wrapper.LoadRtcLibrary());
  NUX::PROTOCOLS::EncodedVideoStream frame;
  NUX::PROTOCOLS::GameAudioData audio;
  // Init is never called here, which makes every send a refusal: 60 of each kind per round.
  const auto send_second = [&] {
    for (int i = 0; i < 60; ++i) {
      EXPECT_FALSE(wrapper.SendVideo(9, 1, frame));
      EXPECT_FALSE(wrapper.SendAudio(9, audio));
      EXPECT_FALSE(wrapper.SendMessage(9, "x"));
    }
  };
  zeb_test::RuntimeLogDelta log;
  send_second();
  for (const char* text : {"rtc: send video,cid or link state error", "rtc: send audio,cid or link state error",
                           "rtc: send message,cid or link state error"}) {
    // Each kind of media is paced on its own. With one limit for all three, the video line would
    // hold back those for audio and messages.
    EXPECT_EQ(log.Of(text), 1u) << text;
  }
  clock.Advance(std::chrono::seconds(1));
  send_second();
  // The text without the count matches both lines. The second line says 60: the first round logged
  // one refusal and held back 59, and the refusal that opens the second round is counted with
  // them.
  EXPECT_EQ(log.Of("rtc: send video,cid or link state error"), 2u);
  EXPECT_EQ(log.Of("rtc: send video,cid or link state error (60 times since the last line)"), 1u);
  EXPECT_EQ(log.Of("rtc: send message,cid or link state error (60 times since the last line)"), 1u);
}

TEST(RtcEngineWrapper, CodecOrderAndNetModeFollowTheRtcSpec) {
  using Net = Q9::PROTOCOLS::RTCSpec::WebrtcNetInfo;
  // Codec 1 is H.264 and 2 is H.265, as the single-format rows show; an empty order offers both,
  // H.264 first. Only NAT changes the net mode to 1 and passes the local port on, the other rows
  // leave it at -1. Only STUN yields an ICE server.
  struct Case {
    std::vector<Q9::PROTOCOLS::StreamEncFormat> order;
    int candidate;  // -1: no net info
    std::vector<std::int32_t> codecs;
    int net_mode;
    int local_port;
    std::size_t ice_servers;
  } cases[] = {
      {{}, -1, {1, 2}, 0, -1, 0},
      {{Q9::PROTOCOLS::STREAM_ENC_FORMAT_VP8, Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265}, Net::HOST, {1, 2}, 0, -1, 0},
      {{Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265}, Net::NAT, {2}, 1, 4000, 0},
      {{Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264}, Net::STUN, {1}, 0, -1, 1},
  };
  auto* control = LoopbackControl();
  for (const auto& c : cases) {
    control->Reset();
    zg::RtcEngineWrapper wrapper(ZEB_RTC_LOOPBACK_PATH);
    ASSERT_TRUE(wrapper.LoadRtcLibrary());
    NUX::PROTOCOLS::GSMStartGame order;
    auto* spec = order.mutable_rtc_spec();
    for (auto format : c.order) spec->add_enc_types_order(format);
    spec->set_reso_bitrate_min(800);
    spec->set_reso_bitrate_max(9000);
    spec->set_reso_bitrate_default(3000);
    spec->set_rtc_config("trial=1");
    if (c.candidate >= 0) {
      // Every candidate type gets the same ports, addresses and credentials, so a difference in
      // the result comes from the type alone. HOST, for one, is given port 4000 too and must still
      // report -1.
      auto* net = spec->mutable_rtc_net_info();
      net->set_candidate_type(static_cast<Net::CandidateType>(c.candidate));
      net->set_local_port(4000);
      net->set_nat_port(5000);
      net->set_nat_addr("10.0.0.1");
      net->set_addr("stun:127.0.0.1");
      net->set_user_name("u");
      net->set_credential("p");
    }
    ASSERT_TRUE(wrapper.Init(9, order, {}));
    // What the engine was handed in Initialize, not what the wrapper kept for itself.
    const auto init = control->LastInit();
    EXPECT_EQ(init.cid, 9);
    EXPECT_EQ(init.codec_order, c.codecs);
    EXPECT_EQ(init.net_mode, c.net_mode);
    EXPECT_EQ(init.local_port, c.local_port);
    EXPECT_EQ(init.ice_servers.size(), c.ice_servers);
    EXPECT_EQ(init.min_bitrate_kbps, 800);
    EXPECT_EQ(init.max_bitrate_kbps, 9000);
    EXPECT_EQ(init.start_bitrate_kbps, 3000);
    EXPECT_EQ(init.rtc_config, "trial=1");
    EXPECT_EQ(init.log_size, 10240);
  }
}

TEST(RtcEngineWrapper, FailedInitializeLeavesTheLinkDown) {
  auto* control = LoopbackControl();
  control->Reset();
  // Any result but 0 counts as a failure here. It stays set in the shared control after this test,
  // and later tests rely on their Reset to get a working Init again.
  control->SetInitializeResult(7);
  zg::RtcEngineWrapper wrapper(ZEB_RTC_LOOPBACK_PATH);
  ASSERT_TRUE(wrapper.LoadRtcLibrary());
  EXPECT_FALSE(wrapper.Init(3, NUX::PROTOCOLS::GSMStartGame(), {}));
  EXPECT_EQ(wrapper.ConnectedCid(), 0);
  // Refused even for the cid that Init was called with: a failed set-up must not leave that cid
  // behind as connected.
  EXPECT_FALSE(wrapper.StartA(3));
}

TEST(RtcEngineWrapper, MediaRecordsCarryTheFrameFields) {
  auto* control = LoopbackControl();
  control->Reset();
  zg::RtcEngineWrapper wrapper(ZEB_RTC_LOOPBACK_PATH);
  ASSERT_TRUE(wrapper.LoadRtcLibrary());
  ASSERT_TRUE(wrapper.Init(4, NUX::PROTOCOLS::GSMStartGame(), {}));
  NUX::PROTOCOLS::EncodedVideoStream frame;
  frame.set_is_key_frame(true);
  frame.set_frame_data("abcd");
  frame.set_video_pts(1234);
  frame.set_width(1280);
  frame.set_height(720);
  // The frame names no codec, which is why codec 1 is expected below.
  EXPECT_TRUE(wrapper.SendVideo(4, 9, frame));  // unknown codec goes as H.264
  NUX::PROTOCOLS::GameAudioData audio;
  audio.add_audio_data("pcm1");
  audio.add_audio_data("pcm2");
  EXPECT_TRUE(wrapper.SendAudio(4, audio));
  const auto video = control->SentVideo();
  // An ASSERT, since the lines below index the first record and would read past an empty vector.
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].codec, 1);
  // The key-frame flag is the only thing set that bears on the frame type.
  EXPECT_EQ(video[0].frame_type, 3);
  EXPECT_EQ(video[0].bytes, "abcd");
  EXPECT_EQ(video[0].timestamp, 1234);
  EXPECT_EQ(video[0].width, 1280);
  const auto sent_audio = control->SentAudio();
  // Two chunks went in with one call and one record comes out, holding the first.
  ASSERT_EQ(sent_audio.size(), 1u);
  EXPECT_EQ(sent_audio[0].bytes, "pcm1");
  EXPECT_EQ(sent_audio[0].channels, 2);
  EXPECT_EQ(sent_audio[0].sample_groups, 0);
  EXPECT_EQ(sent_audio[0].sample_rate, 48000);
}

}  // namespace

// The engine's release waits for the event it is delivering. A handler that
// calls the wrapper meanwhile (the select-encoder handler sets the bit rate)
// must not wait for the release in turn: both a stop and the set-up for a new
// peer release the engine while the event is in delivery, and both finish.
TEST(RtcEngineWrapper, AnEventInDeliveryMayCallTheWrapperWhileTheEngineIsReleased) {
  auto* control = LoopbackControl();
  struct Case {
    const char* name;
    std::function<bool(zg::RtcEngineWrapper&)> release;
  } cases[] = {
      {"stop", [](zg::RtcEngineWrapper& wrapper) {
         wrapper.Release();
         return wrapper.ConnectedCid() == 0;
       }},
      {"a new peer's set-up", [](zg::RtcEngineWrapper& wrapper) {
         // Init for 7 while 5 is connected has to release the engine first, so it runs into the
         // same wait as a plain stop.
         return wrapper.Init(7, NUX::PROTOCOLS::GSMStartGame(), {}) && wrapper.ConnectedCid() == 7;
       }},
  };
  for (const auto& c : cases) {
    // Needed for each case: the handler below looks for "Release" in the call list, and the one
    // left by the first case would let it go on before the second release has begun.
    control->Reset();
    zg::RtcEngineWrapper wrapper(ZEB_RTC_LOOPBACK_PATH);
    ASSERT_TRUE(wrapper.LoadRtcLibrary());
    std::atomic<bool> in_delivery{false};
    // Stays -1 if the handler never got to its call, which keeps that apart from a refused (0) and
    // an accepted (1) bit rate.
    std::atomic<int> handler_bitrate{-1};
    zg::RtcEventHandlers handlers;
    handlers.select_encoder = [&](std::int32_t) {
      in_delivery = true;
      // Until the release has reached the engine and waits for this event.
      zeb_test::WaitUntil([&] {
        const auto calls = control->Calls();
        return std::find(calls.begin(), calls.end(), "Release") != calls.end();
      }, std::chrono::seconds(10));
      // Made while the other thread is still inside the release. If the wrapper held a lock across
      // that release which this call also takes, the two would wait for each other for good.
      handler_bitrate = wrapper.SetBitrate(5, NUX::PROTOCOLS::GSMStartStreaming()) ? 1 : 0;
    };
    ASSERT_TRUE(wrapper.Init(5, NUX::PROTOCOLS::GSMStartGame(), handlers));
    control->RaiseSelectEncoder(jq::kCodecH264);
    // The release may start only once the handler is running; started earlier, it could finish
    // with no event in delivery and the test would prove nothing.
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return in_delivery.load(); }, std::chrono::seconds(10))) << c.name;

    // A future can be waited for with a limit, which a join of the thread cannot.
    std::promise<bool> released;
    std::future<bool> outcome = released.get_future();
    std::thread releaser([&] { released.set_value(c.release(wrapper)); });
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A deadlock cannot be undone: end the test binary with the reason.
      std::cerr << "the engine's release (" << c.name << ") never ended while an event was in delivery" << std::endl;
      // Returning would destroy a joinable thread and joining it would hang, so the process ends
      // without running destructors.
      std::_Exit(1);
    }
    releaser.join();
    EXPECT_TRUE(outcome.get()) << c.name;
    // Can be read here because the release has waited for the handler to end. In the second case
    // the link may be up again, but for 7, so the call for 5 is refused all the same.
    EXPECT_EQ(handler_bitrate, 0) << c.name << ": the link was down, the bit rate refused";
    // The handler refers to locals of this loop body, so no event may still be running when they
    // go.
    EXPECT_TRUE(control->WaitIdle(10000)) << c.name;
  }
}
