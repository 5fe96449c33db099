// The whole session road on the core in process, from the indexer's start
// order to the agent's exit: the environment script and the game start
// before the indexer's reply with a play token, the player's negotiation over
// the local websocket, streaming with the codec the engine selected (with
// the game's sound and the host's keys), statistics once a second, the paused-video rule for key-frame requests, and
// the two ends: a stop order and a kick for a changed protected file, each
// followed by the exit with code 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "ClientBusinessHandler/ClientContext.h"
#include "GS_CLIENT.pb.h"
#include "common/MD5.h"
#include "sdk_zeb.pb.h"
#include "support/files.h"
#include "zeb_indexer.pb.h"
#include "support/runtime_log_capture.h"
#include "tests/integration/core_agent_fixture.h"

namespace {

using namespace e2e_test;
namespace q9 = Q9::PROTOCOLS;
namespace nux = NUX::PROTOCOLS;
using Clock = std::chrono::steady_clock;

class SessionRoad : public CoreAgent {
 protected:
  int KeyFrameRequests() const {
    int count = 0;
    for (const auto& entry : journal_.Entries()) count += entry.rfind("proxy.GenIFrame", 0) == 0 ? 1 : 0;
    return count;
  }
  void GameFrame() {
    nux::EncodedVideoStream frame;
    frame.set_stream_index(1);
    frame.set_frame_data(std::string(4096, '\x11'));
    ASSERT_TRUE(game_->callbacks.encoded_video);
    game_->callbacks.encoded_video(frame);
  }
  static bool Logged(const zeb_test::RuntimeLogDelta& log, const std::string& text) {
    return zeb_test::WaitUntil([&] { return log.Of(text) >= 1; });
  }
};

TEST_F(SessionRoad, StartOrderPreparesAndStartsTheGameThenAnswersWithAPlayToken) {
  zeb_test::RuntimeLogDelta log;
  const std::string token = StartRoad();
  ASSERT_FALSE(token.empty());
  // The script prepared the environment before the game was started.
  EXPECT_EQ(journal_.Count("game.StartGame 812 after the environment script"), 1);
  EXPECT_EQ(journal_.Count("game.StartGame 812 before the environment script"), 0);
  const auto jobs = ScriptJobs();
  ASSERT_FALSE(jobs.empty());
  EXPECT_NE(jobs.front().find(R"("do": "init")"), std::string::npos) << jobs.front();
  EXPECT_EQ(log.Of("[StartGame] Prepare game environment successful"), 1u);
  EXPECT_EQ(log.Of("[StartGame]Game start OK, gameid = 812"), 1u);
  // The token is the one the websocket accepts, and it never reaches the log.
  EXPECT_EQ(log.Of(token), 0u);
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(ConnectPlayer(player, token));
  Negotiate(player);
  // The link keeps beating after the start.
  const auto beats = [&] {
    int count = 0;
    for (const auto& frame : indexer_->Frames()) count += Ids(frame) == kHeartbeat ? 1 : 0;
    return count;
  };
  const int before = beats();
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return beats() >= before + 1; }));
}

TEST_F(SessionRoad, StreamsWithTheCodecTheEngineSelectedAndReportsStatisticsEverySecond) {
  const std::string token = StartRoad();
  ASSERT_FALSE(token.empty());
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(ConnectPlayer(player, token));
  Negotiate(player);

  zeb_test::RuntimeLogDelta log;
  control_->RaiseSelectEncoder(jq::kCodecH265);
  ASSERT_TRUE(control_->WaitIdle(30000));
  ASSERT_TRUE(Logged(log, "Merged MediaSetting: "));
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    auto first = handler_->Contexts().FirstContext();
    return first && first->State() == zg::kStateOnline;
  }));
  auto first = handler_->Contexts().FirstContext();
  EXPECT_EQ(first->Online().media_settings().image_width(), 1920u);  // the H.265 variant
  // The player's key-frame request opens the output; the game's frame goes
  // to the engine as H.265.
  ASSERT_TRUE(player.SendBinary(PlayerFrame(2, 1, q9::RTCWebrtcAskOffer())));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return KeyFrameRequests() >= 1; }));
  GameFrame();
  auto video = control_->SentVideo();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].codec, jq::kCodecH265);
  // The game's sound goes to the engine; the host's keys go to the game.
  pump_->Deliver(3, std::string(1920, '\x22'));
  ASSERT_EQ(control_->SentAudio().size(), 1u);
  EXPECT_EQ(control_->SentAudio()[0].bytes, std::string(1920, '\x22'));
  q9::DeviceOpInput input;
  auto* key = input.add_device_input_list();
  key->set_device_type(q9::KEYBOARD);
  key->mutable_keyboard_op()->set_input_op(65);
  key->mutable_keyboard_op()->set_input_state(q9::OP_STATE_DOWN);
  ASSERT_TRUE(player.SendBinary(PlayerFrame(1, 2, input)));
  EXPECT_TRUE(journal_.WaitFor("proxy.InputKeyboard 65 1"));

  // Statistics: the engine's state text becomes a report to the player,
  // about once a second.
  control_->RaiseRtcState(R"([{"index": "candidate-pair", "rttMs": 12, "bwe": 3000000},
                             {"index": "out-rtp", "kind": "video", "fractionLost": 3}])");
  ASSERT_TRUE(control_->WaitIdle(30000));
  const auto reports = [&] { return Received<q9::StatisticReport>(player, 2, 0); };
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return reports().size() >= 1; }));
  const auto first_seen = Clock::now();
  const std::size_t seen = reports().size();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return reports().size() >= seen + 1; }));
  // Seen late under load, the gap still shows a paced report, not one per
  // loop turn.
  EXPECT_GE(Clock::now() - first_seen, std::chrono::milliseconds(500));
  const auto report = reports().back().server_report();
  EXPECT_EQ(report.rtt(), 12u);
  EXPECT_EQ(report.bwe_kbps(), 3000u);
  EXPECT_EQ(report.lossrate(), 3u);
}

TEST_F(SessionRoad, KeyFrameRequestsOfTheEngineAreDiscardedWhileThePlayerPausedTheVideo) {
  const std::string token = StartRoad();
  ASSERT_FALSE(token.empty());
  zeb_test::WebsocketTestClient player;
  OnlinePlayer(player, token, jq::kCodecH264);
  ASSERT_TRUE(player.SendBinary(PlayerFrame(2, 1, q9::RTCWebrtcAskOffer())));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return KeyFrameRequests() >= 1; }));
  GameFrame();
  ASSERT_EQ(control_->SentVideo().size(), 1u);
  EXPECT_EQ(control_->SentVideo()[0].codec, jq::kCodecH264);

  zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(player.SendBinary(PlayerFrame(2, 3, q9::RTCWebrtcAskOffer())));
  ASSERT_TRUE(Logged(log, "pause io output end"));
  const int requests = KeyFrameRequests();
  control_->RaiseRequireIdr();
  ASSERT_TRUE(control_->WaitIdle(30000));
  EXPECT_TRUE(Logged(log, "Video stream is paused, discarding I frame request"));
  EXPECT_EQ(KeyFrameRequests(), requests);
  GameFrame();  // held at the output gate
  EXPECT_EQ(control_->SentVideo().size(), 1u);

  // The player's own request resumes the video.
  ASSERT_TRUE(player.SendBinary(PlayerFrame(2, 1, q9::RTCWebrtcAskOffer())));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return KeyFrameRequests() > requests; }));
  GameFrame();
  EXPECT_EQ(control_->SentVideo().size(), 2u);
}

// Channel numbers keep counting: a player who comes back with a peer that
// chose another codec streams on a new channel, and the engine's key-frame
// requests (a browser's picture-loss request) must reach that one.
TEST_F(SessionRoad, AfterAReconnectTheEnginesKeyFrameRequestReachesTheLiveChannel) {
  const std::string token = StartRoad();
  ASSERT_FALSE(token.empty());
  const auto key_frames_of = [&](std::uint32_t channel) {
    return journal_.Count("proxy.GenIFrame " + std::to_string(channel));
  };
  {
    zeb_test::WebsocketTestClient first;
    OnlinePlayer(first, token, jq::kCodecH265);
    ASSERT_EQ(handler_->Contexts().FirstContext()->VideoChannel(), 1u);
    control_->RaiseConnectionState(jq::kConnectionDisconnected);
    ASSERT_TRUE(control_->WaitIdle(30000));
  }
  zeb_test::WebsocketTestClient again;
  OnlinePlayer(again, token, jq::kCodecH264);
  constexpr std::uint32_t live = 2;
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return handler_->Contexts().FirstContext()->VideoChannel() == live; }));
  // The player's own request opens the output again after the new offer.
  ASSERT_TRUE(again.SendBinary(PlayerFrame(2, 1, q9::RTCWebrtcAskOffer())));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return key_frames_of(live) == 1; }));

  // The channel book passes one request per channel and millisecond here.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  control_->RaiseRequireIdr();
  ASSERT_TRUE(control_->WaitIdle(30000));
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return key_frames_of(live) == 2; }));
  EXPECT_EQ(key_frames_of(1), 0);
}

// The indexer's stream update, merged with the running stream, is checked
// before it is answered: a maximum below the running rate and a minimum
// above it are answered 116008 and reach neither the encoder nor the
// engine; an update within the bounds is answered "update success" and
// reaches both, with the running values it leaves out.
TEST_F(SessionRoad, AStreamUpdateIsAnsweredAfterItsMergeWithTheRunningStreamIsChecked) {
  const auto update = [](std::int64_t sid, std::optional<int> rate, std::optional<int> max, std::optional<int> min) {
    q9::UpdateStream order;
    order.set_sid(sid);
    auto* spec = order.add_encode_spec();
    spec->set_enc_format(q9::STREAM_ENC_FORMAT_H264);
    if (rate) spec->set_reso_bitrate_default(*rate);
    if (max) spec->set_reso_bitrate_max(*max);
    if (min) spec->set_reso_bitrate_min(*min);
    return Framed(2, 0, 5, order);
  };
  // The running H.264 stream: 4000 kbit/s, at most 8000, at least 2000.
  CoreAgentSetup setup;
  setup.signal_frames = {update(1, std::nullopt, 3000, std::nullopt), update(2, std::nullopt, std::nullopt, 5000),
                         update(3, 6000, 7000, std::nullopt)};
  const std::string token = StartRoadWith(setup);
  ASSERT_FALSE(token.empty());
  zeb_test::WebsocketTestClient player;
  OnlinePlayer(player, token, jq::kCodecH264);
  const auto engine_orders = [&] {
    const auto calls = control_->Calls();
    return std::count(calls.begin(), calls.end(), "SetBitrate");
  };
  const auto encoder_orders = [&] {
    std::vector<nux::SetVideoStreamChannel> orders;
    proxy_->Keep([&] { orders = proxy_->channel_orders; });
    return orders;
  };
  // The engine's choice gave it the stream's rates.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return engine_orders() == 1; }));
  const std::size_t opened = encoder_orders().size();
  ASSERT_GE(opened, 1u);

  zeb_test::RuntimeLogDelta log;
  indexer_->Signal();
  std::map<std::int64_t, q9::UpdateStream_R> answers;
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    for (const std::string& frame : indexer_->Frames()) {
      if (Ids(frame) != std::make_tuple(2, 0, 5)) continue;
      q9::UpdateStream_R answer;
      answer.ParseFromString(frame.substr(14));
      answers[answer.sid()] = answer;
    }
    return answers.count(3) == 1;
  }));
  // The answer says which value the merged stream could not take.
  for (const std::int64_t refused : {1, 2}) {
    EXPECT_EQ(answers[refused].error_code(), 116008) << refused;
    EXPECT_EQ(answers[refused].error_msg().rfind("Encoder parameter error: merged with the running stream, ", 0), 0u)
        << answers[refused].error_msg();
  }
  EXPECT_EQ(answers[1].error_msg(),
            "Encoder parameter error: merged with the running stream, video_max_bit_rate = 3000, allowed: 4000 to "
            "200000");
  EXPECT_TRUE(Logged(log, "UpdateStream refused, the stream is unchanged: merged with the running stream, "
                          "video_max_bit_rate = 3000, allowed: 4000 to 200000"));
  EXPECT_EQ(answers[3].error_code(), 0);
  EXPECT_EQ(answers[3].error_msg(), "update success");

  // Only the accepted update reached the encoder and the engine.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return encoder_orders().size() == opened + 1; }));
  const nux::MediaSettings encoder = encoder_orders().back().v_stream_cfg();
  EXPECT_EQ(encoder.video_bit_rate(), 6000u);
  EXPECT_EQ(encoder.video_max_bit_rate(), 7000u);
  EXPECT_EQ(encoder.video_min_bit_rate(), 2000u);
  EXPECT_EQ(encoder.image_width(), 1280u);
  EXPECT_EQ(engine_orders(), 2);
  EXPECT_EQ(control_->LastBitrate().start_kbps, 6000);
  EXPECT_EQ(control_->LastBitrate().max_kbps, 7000);
  const nux::MediaSettings running = handler_->Contexts().FirstContext()->RunningMediaSettings();
  EXPECT_EQ(running.video_bit_rate(), 6000u);
  EXPECT_EQ(running.video_max_bit_rate(), 7000u);
  EXPECT_EQ(encoder_orders().size(), opened + 1);
}

TEST_F(SessionRoad, StopOrderTellsThePlayerAndTheAgentExitsWithZero) {
  const std::string token = StartRoad();
  ASSERT_FALSE(token.empty());
  zeb_test::WebsocketTestClient player;
  OnlinePlayer(player, token, jq::kCodecH264);

  q9::StopAppStream stop;
  stop.set_msg("session over");
  stop.set_quit_reason(q9::CLIENT_HANG_MACHINE);
  server_->OnIndexerStopAppStream(stop);  // as the indexer link's receive thread does
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::SessionQuit>(player, 0, 1).empty(); }));
  const auto quit = Received<q9::SessionQuit>(player, 0, 1).front();
  EXPECT_EQ(quit.reason_msg(), "session over");
  EXPECT_EQ(quit.quit_reason(), q9::CLIENT_HANG_MACHINE);
  EXPECT_TRUE(player.WaitClosed().has_value());
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return ExitCount() >= 1; }));
  EXPECT_EQ(Exits(), std::vector<int>{0});
  EXPECT_EQ(journal_.Count("game.QuitGame"), 1);
}

TEST_F(SessionRoad, AChangedProtectedFileKicksThePlayerReportsTheDurationAndTheAgentExitsWithZero) {
  const fs::path guarded = root_.path() / "games" / "812-demo" / "demo.exe";
  zeb_test::WriteFile(guarded, "the game as installed");
  zg::MD5 md5;
  const std::string digest = md5.DigestFile(guarded.c_str());
  const std::string token = StartRoad({{guarded.string(), digest}});
  ASSERT_FALSE(token.empty());
  zeb_test::WebsocketTestClient player;
  OnlinePlayer(player, token, jq::kCodecH264);
  EXPECT_EQ(ExitCount(), 0);  // the unchanged file passes its checks

  zeb_test::WriteFile(guarded, "the game patched");
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<nux::Kick>(player, 0, 4).empty(); }));
  EXPECT_EQ(Received<nux::Kick>(player, 0, 4).front().kick_reason(), nux::Kick::ILLEGAL_BEHAVIOUR_MODIFY_DISPLAY);
  // The online duration went to the web service with end code 46.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !web_.Requests().empty(); }));
  const std::string path = web_.Requests().front().path;
  EXPECT_EQ(path.rfind("/duration?accountid=4242", 0), 0u) << path;
  EXPECT_NE(path.find("&endcode=46"), std::string::npos) << path;
  EXPECT_NE(path.find("&sessionid=4242"), std::string::npos) << path;
  EXPECT_TRUE(player.WaitClosed().has_value());
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return ExitCount() >= 1; }));
  EXPECT_EQ(Exits(), std::vector<int>{0});
}

}  // namespace
