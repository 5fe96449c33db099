// The dispatcher's table, the frame-rate watchdog, the play token, the game
// end with its one-time upload, the game's URL blocks and the relays from
// the sessions to the IO handler and the channel manager.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "GSINNER.pb.h"
#include "ZEB_SDK.pb.h"
#include "platform/byte_order.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "src/PlayToken.h"
#include "support/runtime_log_capture.h"
#include "tests/src/core_fixture.h"
#include "tests/src/recording_fakes.h"

namespace {

using namespace core_test;
using namespace std::chrono_literals;

// Runs a game server against fakes that write their calls to one shared journal, so a test can
// check both which collaborator was called and in what order. The fixture initializes an idle
// server and clears the journal, leaving only the entries the test itself causes. Many tests call
// the server directly, without its main loop. Those that depend on timed events build their own
// server, start it and move a manual clock, waiting until the loop has caught up before they check
// anything.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zg::GSInitParam param = IdleParam();
    std::int32_t code = 0;
    ASSERT_TRUE(server_.InitializeGS(&param, &code));
    fakes_.journal.Clear();
  }

  // The order matters: the server is built from options that the fakes make with this clock, so
  // both must exist before it and outlive it.
  zg::ManualClock clock_;
  Fakes fakes_;
  zg::GameServer server_{fakes_.Options(clock_)};
};

// Ids without an action are taken and have no effect; the others run their
// action once.
TEST_F(RelayTest, DispatchTable) {
  struct Case {
    std::int32_t id;
    std::int32_t param2;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {1023, 0, {}},
      {1027, 0, {"handler.DoBroadcastPlayerInfo"}},
      {1028, 0, {"handler.StartUDSKeepAlive"}},
      {1029, 0, {}},
      {1030, 0, {}},
      {1031, 0, {}},
      {1032, 9, {"channels.SetChannelPause 9 false"}},
      {1033, 0, {"handler.DoKick 0 soft"}},
      {1035, 0, {}},
      {1036, 0, {}},
      {1022, 0, {}},
      {1038, 0, {}},
  };
  // The cases share one server, and the order counts: 1033 puts it into the quitting state, so the
  // ids listed after it are dispatched in that state.
  for (const Case& test : cases) {
    fakes_.journal.Clear();
    server_.DispatchEvent(OwnEvent(test.id, test.param2));
    EXPECT_EQ(fakes_.journal.Entries(), test.journal) << test.id;
  }
  EXPECT_EQ(server_.GetState(), zg::GameServer::kStateQuitting);  // 1033 forced the quit
  // A forced quit only changes the state. The process exit is requested once the quit event itself
  // is dispatched, as the next lines show.
  EXPECT_EQ(fakes_.ExitCount(), 0);
  server_.DispatchEvent(OwnEvent(zg::kEventQuit));
  EXPECT_EQ(fakes_.journal.Count("start.QuitGame"), 1);
  EXPECT_EQ(fakes_.ExitCount(), 1);
  EXPECT_TRUE(server_.IsQuitFlagSet());
  fakes_.journal.Clear();
  for (std::int32_t id : {1027, 1028, 1032, 1033, 1034}) server_.DispatchEvent(OwnEvent(id));
  EXPECT_TRUE(fakes_.journal.Entries().empty());  // nothing runs after the quit
}

TEST_F(RelayTest, RenewedTokenIsTwoDecimalNumbersAndRefreshRearmsOnlyWhenAsked) {
  EXPECT_EQ(server_.GetPlayToken(), "");
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    const std::string token = server_.RenewPlayToken();
    // The longest token has 25 digits, 20 from the largest 64-bit number and 5 from 32767; the
    // shortest is "00".
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9]{2,25}"))) << token;
    EXPECT_EQ(server_.GetPlayToken(), token);
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 50u);

  // A renewal event is cancelled by a refresh without re-arm, re-posted by
  // one with it; only the re-armed one changes the token when it runs.
  zg::GSInitParam param = IdleParam();
  // An expiry of 1 makes the renewal fall due within the 1500 ms steps below.
  param.token_expire_time = 1;
  zg::ManualClock clock;
  Fakes fakes;
  zg::GameServer server(fakes.Options(clock));
  std::int32_t code = 0;
  ASSERT_TRUE(server.InitializeGS(&param, &code));
  zg::GameStartupParam startup;
  // Posted events run only on the main loop, which this call starts; the fixture's server has none
  // running.
  ASSERT_TRUE(server.Startup(&startup, &code));
  const std::string armed = server.RefreshPlayToken(true);
  // Changes the token at once and withdraws the renewal that the call before had posted.
  const std::string unarmed = server.RefreshPlayToken(false);
  EXPECT_NE(armed, unarmed);
  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 1500ms));
  // The loop has already run everything due before its marker, so an unchanged token means that no
  // renewal was pending, not that one is late.
  EXPECT_EQ(server.GetPlayToken(), unarmed);
  const std::string rearmed = server.RefreshPlayToken(true);
  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 1500ms));
  EXPECT_NE(server.GetPlayToken(), rearmed);
}

TEST(PlayTokenFormat, FirstNumberWholeSecondBelow32768) {
  struct Case {
    std::uint64_t first;
    std::uint32_t second;
    const char* token;
  };
  // The two numbers are joined without separator or padding. The second is reduced modulo 32768:
  // 32768 becomes 0, giving "420" after 42, and 65535 becomes 32767, giving "732767" after 7.
  const Case cases[] = {
      {0, 0, "00"},
      {18446744073709551615ull, 32767, "1844674407370955161532767"},
      {42, 32768, "420"},
      {7, 65535, "732767"},
  };
  for (const Case& test : cases) EXPECT_EQ(zg::PlayToken::Format(test.first, test.second), test.token);
}

// The watchdog measures the frames of each check interval; it warns only
// while a game runs, and re-arms in every state.
TEST(FrameRateWatchdog, RateComesFromTheEncodedFramesOfTheInterval) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  // Reads the log afresh at each call, so the counts below are running totals and not warnings per
  // interval.
  auto warnings = [] { return zeb_test::RuntimeLogLinesWith("Fps is too low"); };
  zg::ManualClock clock;
  Fakes fakes;
  zg::GameServer server(fakes.Options(clock));
  zg::GSInitParam param = IdleParam();  // checks every 1000 ms, warns below 20
  std::int32_t code = 0;
  ASSERT_TRUE(server.InitializeGS(&param, &code));
  zg::GameStartupParam startup;
  ASSERT_TRUE(server.Startup(&startup, &code));
  server.OnUserOnline();  // game started
  for (int i = 0; i < 30; ++i) server.CountEncodedVideoFrame();
  // One step of 1001 ms carries the loop just past the 1000 ms check. The rate is frames times
  // 1000 over the time really elapsed, rounded down: 30000 / 1001 gives 29, which is above the
  // limit of 20.
  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 1001ms));
  EXPECT_EQ(server.GetMeasuredFps(), 29u);  // 30 frames in 1001 ms
  EXPECT_TRUE(warnings().empty());

  for (int i = 0; i < 10; ++i) server.CountEncodedVideoFrame();
  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 1001ms));
  EXPECT_EQ(server.GetMeasuredFps(), 9u);  // 10 frames in 1001 ms
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("Fps is too low: 9"), std::string::npos);
  // The total runs on across checks, 30 plus 10, while the measured rate counts only the frames
  // since the last check.
  EXPECT_EQ(server.GetTotalEncodedFrames(), 40u);

  server.ForceQuit(60000);  // quitting: no warning, still re-armed
  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 1001ms));
  // The change from 9 to 0 proves that the check ran again while quitting. A rate of 0 would have
  // drawn a warning during a game.
  EXPECT_EQ(server.GetMeasuredFps(), 0u);
  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 1001ms));
  EXPECT_EQ(warnings().size(), 1u);
}

// Both variants fill the outer archive_upload_spec, so its presence alone must not start an
// upload; only the inner uploadspec does.
Q9::PROTOCOLS::StopAppStream StopWithUpload(bool upload_spec) {
  Q9::PROTOCOLS::StopAppStream stop;
  stop.set_msg("bye");
  if (upload_spec) stop.mutable_archive_upload_spec()->mutable_uploadspec()->set_archiveid(5);
  else stop.mutable_archive_upload_spec()->mutable_downloadspec()->set_md5("abc");
  return stop;
}

TEST_F(RelayTest, GameEndUploadsTheArchiveOnceWhenTheStopOrderAsks) {
  struct Case {
    const char* name;
    bool stop_order;
    bool upload_spec;
    bool button_input;
    int frames;
    int uploads;
  };
  // The last two cases differ only in the frame count: with button input set, the upload still
  // happens at 0 frames but is left out once frames have been encoded.
  const Case cases[] = {
      {"no stop order", false, false, false, 0, 0},
      {"no upload spec", true, false, false, 0, 0},
      {"upload", true, true, false, 0, 1},
      {"button input, no frame", true, true, true, 0, 1},
      {"button input and frames", true, true, true, 3, 0},
  };
  for (const Case& test : cases) {
    zg::ManualClock clock;
    Fakes fakes;
    // The upload happens at most once per server, so a shared one would let an earlier case decide
    // a later one.
    zg::GameServer server(fakes.Options(clock));
    zg::GSInitParam param = IdleParam();
    std::int32_t code = 0;
    ASSERT_TRUE(server.InitializeGS(&param, &code));
    if (test.stop_order) server.OnIndexerStopAppStream(StopWithUpload(test.upload_spec));
    server.SetIdleQuitFlags(false, test.button_input);
    for (int i = 0; i < test.frames; ++i) server.CountEncodedVideoFrame();
    std::vector<std::thread> ends;
    // Four threads end the game at the same time with different codes, to show that competing
    // calls still give a single upload. They are joined before the journal is read.
    for (int i = 0; i < 4; ++i) ends.emplace_back([&server, i] { server.DoGameEnd(i); });
    for (auto& end : ends) end.join();
    EXPECT_EQ(fakes.journal.Count("UploadPersonalStorage"), test.uploads) << test.name;
    EXPECT_EQ(server.GetState(), zg::GameServer::kStateQuitting) << test.name;
    EXPECT_EQ(fakes.ExitCount(), 0) << test.name;  // the game end does not end the process
  }
}

// A block is a little-endian 32-bit length and that many URL bytes within
// 1024 bytes; only 1..1020 bytes of an http or https address reach players.
TEST_F(RelayTest, UrlBlocksWithinBoundsReachThePlayers) {
  struct Case {
    const char* name;
    std::int32_t length;
    std::string url;
    bool noticed;
  };
  // The prefix has 18 characters, so with 1002 more the address fills the 1020 bytes left after
  // the length field. No room remains for a terminating zero, so the end can only come from the
  // length.
  const std::string longest = "https://a.example/" + std::string(1002, 'x');
  const Case cases[] = {
      {"zero length", 0, "", false},
      {"negative length", -4, "http://a.example/", false},
      {"one byte", 1, "h", false},  // not a web address
      {"http", 17, "http://a.example/", true},
      {"HTTPS upper case", 18, "HTTPS://a.example/", true},
      {"file scheme", 14, "file:///etc/pa", false},
      {"javascript", 16, "javascript:alert", false},
      {"longest", 1020, longest, true},
      {"one past the block", 1021, longest + "x", false},
      {"huge", 0x7fffffff, "http://a.example/", false},
  };
  for (const Case& test : cases) {
    unsigned char block[zg::CShareMemChannel::kUrlBlockSize] = {};
    // The cast keeps the bit pattern, so -4 is stored as 0xfffffffc and the server has to cope
    // with it however it reads the field.
    Zephorama::platform::StoreLe32(block, static_cast<std::uint32_t>(test.length));
    // The copy is capped at 1020 bytes because the case one past the block brings 1021. Only the
    // stored length then claims more than the block holds.
    std::memcpy(block + 4, test.url.data(),
                std::min<std::size_t>(test.url.size(), sizeof(block) - 4));
    // Notices pile up over the cases, so each one is judged by the growth of the list.
    const std::size_t before = fakes_.handler->notices.size();
    server_.OnShareMemUrl(block);
    ASSERT_EQ(fakes_.handler->notices.size(), before + (test.noticed ? 1 : 0)) << test.name;
    if (!test.noticed) continue;
    const Q9::PROTOCOLS::NoticeMSG& notice = fakes_.handler->notices.back();
    EXPECT_EQ(notice.msg_type(), Q9::PROTOCOLS::NoticeMSG::OPEN_URL);
    EXPECT_EQ(notice.show_type(), Q9::PROTOCOLS::NoticeMSG::POP_MSGBOX);
    // The address must arrive unaltered and cut at the stated length; the upper-case scheme is
    // accepted but not rewritten.
    EXPECT_EQ(notice.msg_content(), test.url.substr(0, static_cast<std::size_t>(test.length))) << test.name;
  }
}

TEST_F(RelayTest, RelaysReachTheIOHandlerAndTheChannelManager) {
  Q9::PROTOCOLS::StartAppStream order;
  order.mutable_server_spec()->set_server_language("fr-FR");
  server_.OnIndexerStartAppStream(order);
  // Drops whatever the start order caused. Its language is kept by the server and has to show up
  // at the IO handler further down.
  fakes_.journal.Clear();

  EXPECT_TRUE(server_.DispatchInputOp(Q9::PROTOCOLS::DeviceOpInput(), 2, 1920, 1080, 77, true));
  server_.ResetInput(Q9::PROTOCOLS::DeviceStatusSync());
  server_.ResetAllInput();
  server_.RequireIMEList();
  server_.IMESelect(Q9::PROTOCOLS::IMESelect());
  server_.SyncGameCursor();
  // One pause reaches two places: the IO handler's output first, then the channel.
  server_.PauseIOOutput(4);
  // Resuming asks for a key frame before it lifts the channel's pause.
  server_.ResumeIOOutput(4);
  server_.RequireIFrame(4);
  NUX::PROTOCOLS::MediaSettings media;
  std::uint32_t slot = 0;
  EXPECT_TRUE(server_.OpenVideoStreamChannel(media, slot, false));
  EXPECT_EQ(slot, 7u);
  // In this mode a reopen removes channel 7 first and then adds one, so the caller's slot changes
  // to 8 and the old index must no longer be used.
  EXPECT_TRUE(server_.OpenVideoStreamChannel(media, slot, true));  // capture mode 0: a new channel
  EXPECT_EQ(slot, 8u);
  server_.DoRemoveVStreamChannel(8);
  EXPECT_EQ(server_.SetVideoStreamChannel(NUX::PROTOCOLS::SetVideoStreamChannel(), 3, "log"), 0);
  EXPECT_TRUE(server_.OnGameAudioData(3, NUX::PROTOCOLS::GameAudioData()));
  EXPECT_EQ(fakes_.io->ime_language, "fr-FR");
  EXPECT_EQ(fakes_.journal.Entries(), (std::vector<std::string>{
                                          "io.DispatchDeviceInput 2 1 1920x1080 force",
                                          "io.ResetInput",
                                          "io.ResetAllInput",
                                          "io.RequireIMEList",
                                          "io.IMESelect",
                                          "io.SyncGameCursor",
                                          "io.PauseOutput",
                                          "channels.SetChannelPause 4 true",
                                          "io.ResumeOutput",
                                          "channels.RequireIFrame 4",
                                          "channels.SetChannelPause 4 false",
                                          "io.RequireIFrame 4",
                                          "channels.AddChannel 7 mode 0",
                                          "channels.RemoveChannel 7 mode 0",
                                          "channels.AddChannel 8 mode 0",
                                          "channels.RemoveChannel 8 mode 0",
                                          "io.SetVideoStreamChannel 3",
                                          "handler.SendGameAudio 3",
                                      }));
  server_.DispatchEvent(OwnEvent(zg::kEventQuit));
  // The same call returned 0 before the quit; afterwards it is refused with -1.
  EXPECT_EQ(server_.SetVideoStreamChannel(NUX::PROTOCOLS::SetVideoStreamChannel(), 3, "log"), -1);
}

TEST(CaptureProxyChannel, ReopenKeepsTheChannelIndex) {
  zg::ManualClock clock;
  Fakes fakes;
  zg::GameServer server(fakes.Options(clock));
  zg::GSInitParam param = IdleParam();
  param.game_start.capture_mode = 3;
  std::int32_t code = 0;
  ASSERT_TRUE(server.InitializeGS(&param, &code));
  // Initialization may leave entries of its own, and the test compares the whole journal.
  fakes.journal.Clear();
  std::uint32_t slot = 5;
  // In mode 3 the slot goes to AddChannel as it stands, without a removal first, so the index 5
  // that the caller already knows remains valid.
  EXPECT_TRUE(server.OpenVideoStreamChannel(NUX::PROTOCOLS::MediaSettings(), slot, true));
  EXPECT_EQ(slot, 5u);
  EXPECT_EQ(fakes.journal.Entries(), (std::vector<std::string>{"channels.AddChannel 5 mode 3"}));
}

// With the link down nothing is sent and nothing fails; what a link that is
// up carries is in the indexer link tests.
TEST_F(RelayTest, SessionQuitReportsWithoutALinkAreHarmless) {
  // True does not mean that a report was delivered: SendToIndexer returns false over the same
  // link.
  EXPECT_TRUE(server_.ReportSessionQuit(2));
  EXPECT_TRUE(server_.ReportSessionQuit(1));
  EXPECT_FALSE(server_.SendToIndexer("frame"));  // the link is down
  // A null event has to be tolerated; the test passes if the call simply returns.
  server_.ForwardIndexerEvent(nullptr);
}

}  // namespace
