#include <gtest/gtest.h>

#include <filesystem>

#include "ClientBusinessHandler/StreamSave.h"
#include "GSINNER.pb.h"
#include "ZEB_SDK.pb.h"
#include "clientbusiness/rtc_fixture.h"
#include "common/DebugInfoSettings.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using zeb_session_test::RtcSession;

TEST(RtcTransport, PacketsFollowTheTransportMode) {
  RtcSession session;
  session.SeatPlayer(42);
  ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame()));
  struct Case {
    int mode;
    bool sent;
    std::size_t engine_messages;
  } cases[] = {{0, true, 1}, {1, false, 1}, {2, false, 1}};  // no websocket session is open
  for (const auto& c : cases) {
    session.handler->SetTransportMode(c.mode);
    EXPECT_EQ(session.handler->SendPacket("frame"), c.sent) << c.mode;
    EXPECT_EQ(session.control->SentMessages().size(), c.engine_messages) << c.mode;
  }
}

TEST(RtcTransport, EchoedDataChannelMessagesArriveOffTheSendingThread) {
  RtcSession session;
  session.SeatPlayer(42);
  ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame()));
  session.control->SetMessageMode(jq::LoopbackMessageMode::kEcho);
  session.control->RaiseDataChannelState(jq::kDataChannelOpen);
  EXPECT_TRUE(session.handler->SendOverDataChannel("ping"));
  EXPECT_TRUE(session.control->WaitIdle(30000));
  EXPECT_EQ(session.control->SentMessages(), std::vector<std::string>{"ping"});
}

TEST(RtcTransport, WebsocketCloseOfTheCurrentSessionFallsBackToTheDataChannel) {
  RtcSession session;
  session.handler->OnWsOpen(5);
  session.handler->OnWsOpen(6);
  session.handler->SetTransportMode(1);
  session.handler->OnWsClose(5, "replaced");
  EXPECT_EQ(session.handler->WsSessionId(), 6);
  EXPECT_EQ(session.handler->GetTransportMode(), zg::TransportMode::kWebsocket);
  session.handler->OnWsClose(6, "gone");
  EXPECT_EQ(session.handler->WsSessionId(), 0);
  EXPECT_EQ(session.handler->GetTransportMode(), zg::TransportMode::kDataChannel);
}

TEST(RtcTransport, WebsocketValidationNeedsTheCurrentToken) {
  struct Case {
    int check;
    const char* current;
    const char* offered;
    bool accepted;
  } cases[] = {{1, "t", "t", true}, {1, "t", "x", false}, {1, "", "", false}, {0, "t", "x", true}, {0, "", "", false}};
  for (const auto& c : cases) {
    zg::DebugInfoValues switches;
    switches.play_token = c.check;
    zg::DebugInfoSettings::instance().Set(switches);
    RtcSession session;
    session.owner.token = c.current;
    EXPECT_EQ(session.handler->OnWsValidate(1, c.offered), c.accepted) << c.check << c.current << c.offered;
  }
}

TEST(StreamSave, DumpsStartWithTheFirstSavableFrame) {
  zg::DebugInfoValues switches;
  switches.save_audio = 1;
  switches.save_video = 1;
  zg::DebugInfoSettings::instance().Set(switches);
  zeb_test::TempFolder folder;
  {
    zg::StreamSave save(folder.path().string());
    NUX::PROTOCOLS::EncodedVideoStream frame;
    frame.set_stream_enc_type(NUX::PROTOCOLS::StreamEncType(0));
    frame.set_frame_data("skip");
    save.SaveVideo(frame);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    frame.set_stream_enc_type(NUX::PROTOCOLS::StreamEncType(2));
    frame.set_stream_index(3);
    frame.set_frame_data("h265");
    save.SaveVideo(frame);
    frame.set_stream_enc_type(NUX::PROTOCOLS::StreamEncType(1));
    frame.set_frame_data("more");
    save.SaveVideo(frame);
    NUX::PROTOCOLS::GameAudioData audio;
    audio.add_audio_data("ab");
    audio.add_audio_data("cd");
    save.SaveAudio(audio);
  }
  EXPECT_EQ(zeb_test::ReadFile(folder.path() / "OutputVideo_streamindex_3.h265"), "h265more");
  EXPECT_EQ(zeb_test::ReadFile(folder.path() / "OutputAudio.pcm"), "abcd");
  zg::DebugInfoSettings::instance().Set({});
}

}  // namespace
