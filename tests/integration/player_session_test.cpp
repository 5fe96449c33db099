// The core in process with its real IO handler, its real session handler on
// the loop-back RTC engine and a recording game proxy: a player connects
// over the local websocket with the play token, asks for an offer and
// answers it; the engine raises connected and data-channel-open; frames and
// audio from the game side reach the engine; the player's input reaches the
// game; bad input on the player link is refused with a log line.
#include <gtest/gtest.h>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/ClientContext.h"
#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "common/DebugInfoSettings.h"
#include "tests/rtc_loopback/RtcLoopbackControl.h"
#include "platform/shared_library.h"
#include "sdk_zeb.pb.h"
#include "src/CGSIOHandler.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "tests/src/bridge_fakes.h"
#include "tests/src/core_fixture.h"
#include "tests/src/in_process_agent.h"
#include "tests/integration/agent_fixture.h"
#include "support/websocket_test_client.h"

namespace {

using namespace e2e_test;
namespace q9 = Q9::PROTOCOLS;
namespace nux = NUX::PROTOCOLS;

constexpr std::int64_t kPlayer = 4242;
constexpr std::int32_t kSessionId = 1;

jq::ILoopbackControl* LoopbackControl() {
  static auto library = Zephorama::platform::SharedLibrary::Load(ZEB_RTC_LOOPBACK_PATH);
  if (!library) return nullptr;
  auto get = reinterpret_cast<jq::ILoopbackControl* (*)()>(library->Symbol(kRtcLoopbackControlExport));
  return get != nullptr ? get() : nullptr;
}

class PlayerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    control_ = LoopbackControl();
    ASSERT_NE(control_, nullptr);
    control_->Reset();
    core_test::InProcessAgentOptions options;
    options.engine_path = ZEB_RTC_LOOPBACK_PATH;
    // The fakes' recording channel manager stays: the tests read its journal.
    const std::string failed = core_test::StartInProcessAgent(options, fakes_, [this] { return pump_; }, callbacks_,
                                                              {handler_, io_, server_});
    ASSERT_EQ(failed, "");
    io_->SetGameProxy(proxy_);
    ASSERT_TRUE(io_->Initialize(zg::IOHandlerAudioDevice{}, {}));

    // The player is seated as the admission would seat it, under the
    // session id its websocket link names.
    auto& contexts = handler_->Contexts();
    contexts.Start(false, 1, 1);
    ASSERT_TRUE(contexts.SetPrimaryAccount(kPlayer));
    auto player = contexts.NewClientContext();
    player->SetSessionId(kSessionId);
    player->EditOnline([](nux::ClientOnline& online) {
      online.set_cid(kPlayer);
      // The player's stream settings, as its streaming start leaves them.
      auto* settings = online.mutable_media_settings();
      settings->set_image_width(1280);
      settings->set_image_height(720);
      settings->set_video_fps(60);
      settings->set_video_bit_rate(4000);
      settings->set_video_max_bit_rate(8000);
      settings->set_bitrate_ctl(nux::VBR);
    });
    nux::ClientOnline_R reply;
    ASSERT_TRUE(contexts.SettleOnlineCC(player, reply));
    nux::GSMStartGame game;
    port_ = zeb_test::ReservedLoopbackPort();
    game.mutable_rtc_spec()->set_signal_ws_port(port_);
    ASSERT_TRUE(handler_->StartWebrtcServer(game));
    handler_->StartWebsocketServer(game);
    token_ = server_->RenewPlayToken();
    ASSERT_FALSE(token_.empty());
  }
  // The sessions stop while the core they report to still exists.
  void TearDown() override {
    if (handler_) {
      handler_->StopWebsocketServer();
      handler_->Stop();
    }
    server_.reset();
    handler_.reset();
  }

  static std::string PlayerFrame(int major, int minor, const google::protobuf::Message& body) {
    std::string frame = Framed(3, major, minor, body);
    return frame;
  }
  bool Connect(zeb_test::WebsocketTestClient& client, const std::string& token) {
    return client.Connect(static_cast<std::uint16_t>(port_), "/?sid=" + std::to_string(kSessionId) + "&playToken=" + token);
  }

  jq::ILoopbackControl* control_ = nullptr;
  core_test::Fakes fakes_;
  bridge_test::Journal journal_;
  std::shared_ptr<bridge_test::RecordingProxy> proxy_ = std::make_shared<bridge_test::RecordingProxy>(journal_);
  std::shared_ptr<bridge_test::RecordingPump> pump_ = std::make_shared<bridge_test::RecordingPump>(journal_);
  std::shared_ptr<zg::ClientBusinessHandler> handler_;
  std::shared_ptr<zg::CGSIOHandler> io_;
  std::unique_ptr<zg::GameServer> server_;
  zg::GameProxyCallbacks callbacks_;
  int port_ = 0;
  std::string token_;
};

TEST_F(PlayerSession, OfferAnswerThenMediaAndInputFlow) {
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(Connect(player, token_));
  ASSERT_TRUE(player.SendBinary(PlayerFrame(4, 0, q9::RTCWebrtcAskOffer())));
  ASSERT_TRUE(player.WaitMessages(1));
  const auto offer_frame = player.Messages().front().payload;
  EXPECT_EQ(std::get<1>(Ids(offer_frame)), 4);
  q9::RTCWebrtcSendSDP offer;
  ASSERT_TRUE(offer.ParseFromString(offer_frame.substr(14)));
  EXPECT_EQ(offer.sdp_type(), q9::RTCWebrtcSendSDP::Offer);
  EXPECT_EQ(offer.sdp().rfind("v=0", 0), 0u) << offer.sdp();

  q9::RTCWebrtcSendSDP answer;
  answer.set_sdp_type(q9::RTCWebrtcSendSDP::Answer);
  answer.set_sdp("v=0 answer-of-the-player");
  ASSERT_TRUE(player.SendBinary(PlayerFrame(4, 1, answer)));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return control_->LastRemoteSdp() == answer.sdp(); }));

  control_->RaiseConnectionState(jq::kConnectionConnected);
  control_->RaiseDataChannelState(jq::kDataChannelOpen);
  ASSERT_TRUE(control_->WaitIdle(30000));
  EXPECT_TRUE(handler_->IsRtcConnected());

  // The engine's bitrate change becomes the player's encoder change, which
  // opens the player's channel.
  control_->RaiseSetBitrate(3000);
  ASSERT_TRUE(control_->WaitIdle(30000));
  EXPECT_TRUE(fakes_.journal.WaitFor("channels.AddChannel 7 mode 0"));
  // The engine's key-frame request reaches the core's channel book for that
  // channel, which passes one on per interval.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return handler_->ServedVideoChannel() == 7; }));
  control_->RaiseRequireIdr();
  ASSERT_TRUE(control_->WaitIdle(30000));
  EXPECT_TRUE(fakes_.journal.WaitFor("channels.RequireIFrame 7"));

  // Game output: one encoded frame and one audio chunk.
  io_->ResumeOutput();
  nux::EncodedVideoStream frame;
  frame.set_stream_index(1);
  frame.set_frame_data(std::string(100 * 1024, '\x11'));
  callbacks_.encoded_video(frame);
  pump_->Deliver(3, std::string(1920, '\x22'));
  const auto video = control_->SentVideo();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].bytes, frame.frame_data());
  const auto audio = control_->SentAudio();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].bytes, std::string(1920, '\x22'));

  // Player input reaches the game.
  q9::DeviceOpInput input;
  auto* key = input.add_device_input_list();
  key->set_device_type(q9::KEYBOARD);
  key->mutable_keyboard_op()->set_input_op(65);
  key->mutable_keyboard_op()->set_input_state(q9::OP_STATE_DOWN);
  ASSERT_TRUE(player.SendBinary(PlayerFrame(1, 2, input)));
  EXPECT_TRUE(journal_.WaitFor("proxy.InputKeyboard 65 1"));
}

TEST_F(PlayerSession, WrongPlayTokenIsRefused) {
  zeb_test::RuntimeLogDelta log;
  zeb_test::WebsocketTestClient intruder;
  const bool opened = Connect(intruder, token_ + "x");
  if (opened) {
    EXPECT_TRUE(intruder.WaitClosed().has_value());
  }
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return log.Of("Token verification failed") >= 1; }));
}

// Frames with a short header, another project flag, another link side or a
// manager's order are refused with a log line; the session goes on.
TEST_F(PlayerSession, BadFramesOnThePlayerLinkAreRefused) {
  zeb_test::WebsocketTestClient player;
  ASSERT_TRUE(Connect(player, token_));
  zeb_test::RuntimeLogDelta log;
  std::string wrong_flag = PlayerFrame(1, 2, q9::DeviceOpInput());
  wrong_flag.replace(0, 4, "XXXX");
  ASSERT_TRUE(player.SendBinary(std::string("QUAV", 4)));
  ASSERT_TRUE(player.SendBinary(wrong_flag));
  ASSERT_TRUE(player.SendBinary(Framed(2, 1, 2, q9::DeviceOpInput())));
  ASSERT_TRUE(player.SendBinary(PlayerFrame(23, 0, q9::DeviceOpInput())));
  ASSERT_TRUE(player.SendBinary(PlayerFrame(77, 0, q9::DeviceOpInput())));
  const auto logged = [&](const char* text) {
    return zeb_test::WaitUntil([&] { return log.Of(text) >= 1; });
  };
  EXPECT_TRUE(logged("read msg error, frame shorter than its header"));
  EXPECT_TRUE(logged("read proj_flag ERROR"));
  EXPECT_TRUE(logged("link side unmatch!!!"));
  EXPECT_TRUE(logged("manager order refused from a player link"));
  EXPECT_TRUE(logged("unsupport protocol:77"));
  // Still served: a well-formed ask for an offer is answered.
  ASSERT_TRUE(player.SendBinary(PlayerFrame(4, 0, q9::RTCWebrtcAskOffer())));
  EXPECT_TRUE(player.WaitMessages(1));
}

}  // namespace
