/*
 * Checks which way a seated player's packets leave, who may open a websocket link, and what the
 * stream dump writes to disk. The session tests call the handler's websocket and data channel
 * entry points directly and read the outcome from return values and the engine's list of sent
 * messages. The dump test needs no session and compares file contents. The last two tests set
 * process-wide debug switches before building what they exercise and set the defaults again at the
 * end, so later tests in the same run do not inherit them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ClientBusinessHandler/StreamSave.h"
#include "GSINNER.pb.h"
#include "ZEB_SDK.pb.h"
#include "sdk_zeb.pb.h"
#include "clientbusiness/rtc_fixture.h"
#include "common/DebugInfoSettings.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using zeb_session_test::RtcSession;

// The player of session 5 is reached on its own websocket link while that is
// open and has not chosen the data channel, else over the data channel; the
// links of other sessions and their choices change nothing for it.
TEST(RtcTransport, PacketsFollowThePlayersOwnLink) {
  RtcSession session;
  EXPECT_FALSE(session.handler->SendPacket("to nobody")) << "no player is seated";
  session.SeatPlayer(42)->SetSessionId(5);
  ASSERT_TRUE(session.handler->StartWebrtcServer(NUX::PROTOCOLS::GSMStartGame()));
  Q9::PROTOCOLS::ChannelSelect data_channel;
  data_channel.set_channel_type(Q9::PROTOCOLS::ChannelSelect::DATA_CHANNEL);
  Q9::PROTOCOLS::ChannelSelect websocket;
  websocket.set_channel_type(Q9::PROTOCOLS::ChannelSelect::WS_CHANNEL);
  struct Step {
    const char* name;
    std::function<void()> act;
    bool over_the_data_channel;
  };
  // The steps share one session, so their order matters. By "the old connection closes" session 5
  // has been opened twice: that first close leaves one connection and the websocket stays in use,
  // and the second close leaves none. The reconnect also drops the earlier data channel choice.
  const Step steps[] = {
      {"no link open", [] {}, true},
      {"its link opens", [&] { session.handler->OnWsOpen(5); }, false},
      {"another session opens and chooses the websocket",
       [&] {
         session.handler->OnWsOpen(6);
         session.handler->SelectChannel(6, websocket);
       },
       false},
      {"it chooses the data channel", [&] { session.handler->SelectChannel(5, data_channel); }, true},
      {"another session chooses the websocket again", [&] { session.handler->SelectChannel(6, websocket); }, true},
      {"it reconnects", [&] { session.handler->OnWsOpen(5); }, false},
      {"the old connection closes", [&] { session.handler->OnWsClose(5, "replaced"); }, false},
      {"its last connection closes", [&] { session.handler->OnWsClose(5, "gone"); }, true},
      {"it connects again", [&] { session.handler->OnWsOpen(5); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // Counted after the step has acted, so that only SendPacket can account for a difference.
    const std::size_t before = session.control->SentMessages().size();
    // No websocket server runs: a frame for the websocket goes nowhere.
    EXPECT_EQ(session.handler->SendPacket("frame"), step.over_the_data_channel);
    // An unchanged count shows that a frame meant for the websocket does not fall back to the data
    // channel when it cannot be delivered.
    EXPECT_EQ(session.control->SentMessages().size(), before + (step.over_the_data_channel ? 1 : 0));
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
  // Exactly one entry: the echo coming back must not make the handler send anything itself.
  EXPECT_EQ(session.control->SentMessages(), std::vector<std::string>{"ping"});
}

// The seated player's session id is 1: a link needs the current token and a
// session id that a player has.
TEST(RtcTransport, WebsocketValidationNeedsTheCurrentTokenAndAPlayersSessionId) {
  // With check 1 the tokens must match, yet two empty ones are refused although they are equal.
  // With check 0 a wrong token passes, but an unknown session id such as 2 is still refused.
  struct Case {
    int check;
    const char* current;
    const char* offered;
    std::int64_t session;
    bool accepted;
  } cases[] = {{1, "t", "t", 1, true}, {1, "t", "x", 1, false}, {1, "", "", 1, false}, {0, "t", "x", 1, true},
               {0, "", "", 1, false},  {1, "t", "t", 2, false}, {1, "t", "t", 0, false}, {0, "t", "x", 2, false}};
  for (const auto& c : cases) {
    zg::DebugInfoValues switches;
    switches.play_token = c.check;
    zg::DebugInfoSettings::instance().Set(switches);
    RtcSession session;
    session.SeatPlayer(42)->SetSessionId(1);
    session.owner.token = c.current;
    EXPECT_EQ(session.handler->OnWsValidate(c.session, c.offered), c.accepted)
        << c.check << c.current << c.offered << c.session;
  }
  zg::DebugInfoSettings::instance().Set({});
}

TEST(StreamSave, DumpsStartWithTheFirstSavableFrame) {
  zg::DebugInfoValues switches;
  switches.save_audio = 1;
  switches.save_video = 1;
  zg::DebugInfoSettings::instance().Set(switches);
  zeb_test::TempFolder folder;
  {
    // The inner scope destroys the writer before its files are read back.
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
    // The first saved frame fixes the file: this one has another type but is appended to the same
    // .h265 file, giving "h265" + "more".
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
