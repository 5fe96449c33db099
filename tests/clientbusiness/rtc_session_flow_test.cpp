// The indexer's stream update and the once-a-second statistics, through the
// loop-back engine loaded as the agent loads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "GSM_GS.pb.h"
#include "clientbusiness/rtc_fixture.h"
#include "common/Clock.h"
#include "protocol/ProtoPacker.h"
#include "protocol/transLayerHeader.h"
#include "protocol_common.pb.h"
#include "sdk_zeb.pb.h"
#include "support/wait_until.h"
#include "zeb_indexer.pb.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using zeb_session_test::RtcSession;
using zeb_test::WaitUntil;

std::size_t BitrateCalls(jq::ILoopbackControl& control) {
  const auto calls = control.Calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "SetBitrate"));
}

Q9::PROTOCOLS::EncodeSpec Spec(Q9::PROTOCOLS::StreamEncFormat format, int low, int start, int high) {
  Q9::PROTOCOLS::EncodeSpec spec;
  spec.set_enc_format(format);
  spec.set_reso_bitrate_min(low);
  spec.set_reso_bitrate_default(start);
  spec.set_reso_bitrate_max(high);
  spec.set_reso_width_default(1280);
  spec.set_reso_height_default(720);
  spec.set_reso_fps_default(60);
  return spec;
}

TEST(RtcStreamUpdate, BitrateOfTheChosenEncoderReachesOnlyTheConnectedPeer) {
  struct Case {
    const char* name;
    bool stop_before_update;
    std::size_t update_calls;
  } cases[] = {{"connected", false, 1}, {"peer connection stopped", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtcSession session;
    session.handler->StartThreads();
    session.SeatPlayer(42);
    ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame()));
    // The engine chooses H.265; the choice applies the context's own bit rate.
    session.control->RaiseSelectEncoder(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265);
    ASSERT_TRUE(WaitUntil([&] { return BitrateCalls(*session.control) == 1; }));
    EXPECT_EQ(session.handler->SelectedEncoder(), Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265);
    if (c.stop_before_update) session.handler->StopWebrtcServer();

    Q9::PROTOCOLS::UpdateStream update;
    *update.add_encode_spec() = Spec(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264, 100, 200, 300);
    *update.add_encode_spec() = Spec(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265, 1000, 3000, 5000);
    session.handler->UpdateStream(update);

    EXPECT_EQ(BitrateCalls(*session.control), 1 + c.update_calls);
    if (c.update_calls == 1) {
      const jq::BitrateConfig applied = session.control->LastBitrate();
      EXPECT_EQ(applied.min_kbps, 5000);
      EXPECT_EQ(applied.max_kbps, 5000);
      EXPECT_EQ(applied.start_kbps, 3000);
    }
  }
}

// The running stream the indexer's partial updates and the engine's estimates
// change: 1280x720 at 60, 3000 kbps, at most 5000, at least 1000.
void RunStream(zg::ClientContext& context) {
  context.EditOnline([](NUX::PROTOCOLS::ClientOnline& online) {
    auto* media = online.mutable_media_settings();
    media->set_image_width(1280);
    media->set_image_height(720);
    media->set_video_fps(60);
    media->set_video_bit_rate(3000);
    media->set_video_max_bit_rate(5000);
    media->set_video_min_bit_rate(1000);
  });
}

TEST(RtcStreamUpdate, TheEngineTakesTheRunningRateAnUpdateLeavesOut) {
  struct Case {
    const char* name;
    std::optional<int> start, high;
    std::int32_t applied_start, applied_high;
  } cases[] = {{"the maximum only", std::nullopt, 8000, 3000, 8000}, {"the rate only", 4000, std::nullopt, 4000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtcSession session;
    session.handler->StartThreads();
    RunStream(*session.SeatPlayer(42));
    ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame()));
    session.control->RaiseSelectEncoder(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
    ASSERT_TRUE(WaitUntil([&] { return BitrateCalls(*session.control) == 1; }));

    Q9::PROTOCOLS::UpdateStream update;
    auto* spec = update.add_encode_spec();
    spec->set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
    if (c.start) spec->set_reso_bitrate_default(*c.start);
    if (c.high) spec->set_reso_bitrate_max(*c.high);
    EXPECT_EQ(session.handler->UpdateStream(update), std::nullopt);

    ASSERT_EQ(BitrateCalls(*session.control), 2u);
    const jq::BitrateConfig applied = session.control->LastBitrate();
    EXPECT_EQ(applied.start_kbps, c.applied_start);
    EXPECT_EQ(applied.max_kbps, c.applied_high);
  }
}

// An estimate below the stream's minimum still lowers the encoder's rate, to
// that minimum, instead of being refused with the rate left high.
TEST(RtcEstimate, AnEstimateBelowTheStreamsMinimumLowersTheRateToIt) {
  // The estimate reaches the player's context as a frame of the agent's own.
  zg::ProtoPacker::Instance().SetProjFlag(0x5a45);
  RtcSession session;
  session.handler->StartThreads();
  const auto context = session.SeatPlayer(42);
  RunStream(*context);
  ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame()));
  session.control->RaiseSetBitrate(400);
  ASSERT_TRUE(WaitUntil([&] { return context->RunningMediaSettings().video_bit_rate() == 1000; }))
      << context->RunningMediaSettings().video_bit_rate();
  EXPECT_EQ(context->RunningMediaSettings().video_max_bit_rate(), 1000u);
  zg::ProtoPacker::Instance().SetProjFlag(0);
}

// The statistic reports among the messages the engine sent to the player.
std::vector<Q9::PROTOCOLS::StatisticReport> SentReports(jq::ILoopbackControl& control) {
  std::vector<Q9::PROTOCOLS::StatisticReport> reports;
  for (const auto& message : control.SentMessages()) {
    zg::transLayerHeader header;
    if (!header.ReadFrom(message.data(), message.size())) continue;
    if (header.linkSide != 3 || header.major != 2 || header.minor != 0) continue;
    Q9::PROTOCOLS::StatisticReport report;
    EXPECT_TRUE(report.ParseFromString(message.substr(zg::transLayerHeader::kSize)));
    reports.push_back(report);
  }
  return reports;
}

constexpr const char* kEngineStats =
    R"([{"index":"candidate-pair","rttMs":35,"bwe":4000000},)"
    R"({"index":"out-rtp","kind":"video","fecBitrate":50,"mediaBitrate":1000,"pacerDelayMs":7,)"
    R"("fractionLost":2,"senderDelayMs":3,"fecType":1}])";

TEST(RtcStatistics, ReportReachesThePlayerEachSecondUntilStop) {
  zg::ManualClock clock;
  RtcSession session(clock);
  session.handler->StartThreads();
  session.SeatPlayer(42);
  ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame()));
  session.control->RaiseConnectionState(jq::kConnectionConnected);
  session.control->RaiseRtcState(kEngineStats);
  ASSERT_TRUE(session.control->WaitIdle(30000));
  ASSERT_TRUE(session.handler->IsRtcConnected());

  auto reports_reach = [&](std::size_t count) {
    return WaitUntil([&] { return SentReports(*session.control).size() >= count; });
  };
  // The thread counts its first second from when it first runs, which a
  // busy machine may delay past one move of the clock: then no report comes
  // for that move, and only the next one brings it.
  for (int moves = 0; moves < 3 && SentReports(*session.control).empty(); ++moves) {
    clock.Advance(std::chrono::milliseconds(1000));
    reports_reach(1);
  }
  ASSERT_EQ(SentReports(*session.control).size(), 1u);
  const auto first = SentReports(*session.control).front().server_report();
  EXPECT_EQ(first.rtt(), 35u);
  EXPECT_EQ(first.bwe_kbps(), 4000u);
  EXPECT_EQ(first.pacer_time(), 7u);
  EXPECT_EQ(first.lossrate(), 2u);
  EXPECT_EQ(first.fec_protect(), 5u);
  EXPECT_EQ(first.sender_ms(), 3u);
  EXPECT_EQ(first.fec_type(), 1u);
  // Within the same second no further report goes out.
  EXPECT_FALSE(WaitUntil([&] { return SentReports(*session.control).size() > 1; }, std::chrono::milliseconds(100)));
  clock.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(reports_reach(2));

  session.handler->Stop();  // joins the thread
  clock.Advance(std::chrono::milliseconds(5000));
  EXPECT_FALSE(WaitUntil([&] { return SentReports(*session.control).size() > 2; }, std::chrono::milliseconds(100)));
}

}  // namespace
