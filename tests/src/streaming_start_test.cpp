// The streaming start: the media-settings table, the refusals with their
// reply codes, and a served request that opens the player's channel and
// fixes the first player.
#include <gtest/gtest.h>

#include <functional>

#include "tests/src/game_start_fixture.h"

namespace {

using namespace core_test;
using Reply = nux::GSMStartStreaming_R;

// The smallest common base that passes validation: CBR with no maximum bit rate, preset, GOP,
// format or profile. Tests change one thing at a time from here, so a refusal can be traced to
// that change, and the absent fields are the ones validation fills in.
nux::MediaSettings ValidSettings() {
  nux::MediaSettings settings;
  settings.set_video_fps(30);
  settings.set_video_bit_rate(3000);
  settings.set_image_width(1280);
  settings.set_image_height(720);
  settings.set_max_width(1920);
  settings.set_max_height(1080);
  settings.set_bitrate_ctl(nux::CBR);
  return settings;
}

// One row of the validation table: change edits a valid set of settings, and text is the exact
// refusal message expected.
struct SettingsCase {
  const char* name;
  std::function<void(nux::MediaSettings&)> change;
  const char* text;  // empty: accepted
};

// Validation needs neither an initialised server nor a game, so the server is only constructed.
// The rows sit on both sides of each limit: a video bit rate of 10 passes and 9 fails, an audio
// sample rate of 50000 passes and 50001 fails.
TEST(MediaSettings, ValidationTable) {
  Fakes fakes;
  zg::ManualClock clock;
  zg::GameServer server(fakes.Options(clock));
  const SettingsCase cases[] = {
      {"valid CBR", [](nux::MediaSettings&) {}, ""},
      {"bit rate 9", [](nux::MediaSettings& s) { s.set_video_bit_rate(9); }, "media settings invalid."},
      {"bit rate 10", [](nux::MediaSettings& s) { s.set_video_bit_rate(10); }, ""},
      {"fps 0", [](nux::MediaSettings& s) { s.set_video_fps(0); }, "media settings invalid."},
      {"audio 50001", [](nux::MediaSettings& s) { s.set_audio_sample_rate(50001); }, "media settings invalid."},
      {"audio 50000", [](nux::MediaSettings& s) { s.set_audio_sample_rate(50000); }, ""},
      {"no max height", [](nux::MediaSettings& s) { s.clear_max_height(); }, "media settings invalid."},
      {"no fps", [](nux::MediaSettings& s) { s.clear_video_fps(); }, "media settings invalid."},
      {"no rate control", [](nux::MediaSettings& s) { s.clear_bitrate_ctl(); },
       "media settings invalid. VBR or CBR should be specified"},
      {"VBR without max", [](nux::MediaSettings& s) { s.set_bitrate_ctl(nux::VBR); },
       "media settings invalid. VBR should set max_bit_rate value."},
      {"VBR with max 0",
       [](nux::MediaSettings& s) {
         s.set_bitrate_ctl(nux::VBR);
         // The field is present here but zero, and is refused with the same text as an absent one.
         // A check for presence alone would let this row through.
         s.set_video_max_bit_rate(0);
       },
       "media settings invalid. VBR should set max_bit_rate value."},
      {"VBR with max",
       [](nux::MediaSettings& s) {
         s.set_bitrate_ctl(nux::VBR);
         s.set_video_max_bit_rate(5000);
       },
       ""},
      {"intra refresh off without period",
       [](nux::MediaSettings& s) {
         // The switch is off, yet a refresh count without a period is still refused: the pair is
         // checked whatever the switch says.
         s.set_enable_intra_refresh(false);
         s.set_intra_refresh_cnt(2);
       },
       "Intra Refresh parameters not match, absence refresh count or refresh period."},
      {"intra refresh complete",
       [](nux::MediaSettings& s) {
         s.set_enable_intra_refresh(true);
         s.set_intra_refresh_cnt(2);
         s.set_intra_refresh_period(60);
       },
       ""},
  };
  for (const SettingsCase& test : cases) {
    // Each row starts from fresh settings, because an accepted call writes defaults into the
    // object it is given and would otherwise affect the next row.
    nux::MediaSettings settings = ValidSettings();
    test.change(settings);
    std::int32_t code = 0;
    std::string text;
    const bool accepted = server.ValidateMediaSettings(settings, &code, &text);
    EXPECT_EQ(accepted, std::string(test.text).empty()) << test.name;
    // Code and text are compared only for refusals; the accepted rows claim nothing about them.
    if (!accepted) {
      EXPECT_EQ(code, Reply::MEDIA_SETTING_INVALID) << test.name;
      EXPECT_EQ(text, test.text) << test.name;
    }
  }
}

TEST(MediaSettings, CbrIsCompletedWithTheEncoderDefaults) {
  Fakes fakes;
  zg::ManualClock clock;
  zg::GameServer server(fakes.Options(clock));
  nux::MediaSettings settings = ValidSettings();
  // Both output pointers may be null when the settings are accepted.
  ASSERT_TRUE(server.ValidateMediaSettings(settings, nullptr, nullptr));
  // With CBR the missing maximum is taken from the requested bit rate, 3000. With VBR the same
  // omission is a refusal, as the table above shows.
  EXPECT_EQ(settings.video_max_bit_rate(), 3000u);
  EXPECT_EQ(settings.enc_preset(), nux::ENC_PRESET_FASTER);
  // A GOP of 0 is also what an unset field reads as, so the test asks for presence first to prove
  // that the default was written. The profile below is checked the same way.
  EXPECT_TRUE(settings.has_video_gop());
  EXPECT_EQ(settings.video_gop(), 0u);
  EXPECT_EQ(settings.enc_format(), Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
  EXPECT_TRUE(settings.has_profile());
  EXPECT_EQ(settings.profile(), nux::MediaSettings::BASELINE);
  // Values that are present stay.
  nux::MediaSettings given = ValidSettings();
  // The maximum of 4000 differs from the bit rate of 3000, so overwriting it with the CBR default
  // would show.
  given.set_video_max_bit_rate(4000);
  given.set_enc_preset(nux::ENC_PRESET_ULTRAFAST);
  ASSERT_TRUE(server.ValidateMediaSettings(given, nullptr, nullptr));
  EXPECT_EQ(given.video_max_bit_rate(), 4000u);
  EXPECT_EQ(given.enc_preset(), nux::ENC_PRESET_ULTRAFAST);
}

// Starts each test with a server that is initialised and started up but has no game running. Tests
// that need a game create its folder and start game 5 themselves.
class StreamingTest : public GameStartTest {
 protected:
  void SetUp() override {
    GameStartTest::SetUp();
    Init();
    // The startup parameters keep their defaults and name no game, which is why the game id checks
    // below can be tried before any game start.
    zg::GameStartupParam startup;
    std::int32_t code = -1;
    ASSERT_TRUE(server_->Startup(&startup, &code));
  }
  // Builds a request that passes the settings check, so only the cid and the game id decide
  // whether it is served.
  static nux::GSMStartStreaming Request(std::int64_t cid, std::int32_t game_id) {
    nux::GSMStartStreaming request;
    request.set_cid(cid);
    request.set_game_id(game_id);
    *request.mutable_media_settings() = ValidSettings();
    return request;
  }
};

TEST_F(StreamingTest, RefusalsCarryTheirReplyCodeAndTheServerVersion) {
  struct Case {
    const char* name;
    nux::GSMStartStreaming request;
    Reply::ErrorCode code;
    const char* text;
  };
  nux::GSMStartStreaming no_settings = Request(42, 3);
  no_settings.clear_media_settings();
  nux::GSMStartStreaming bad_settings = Request(42, 3);
  bad_settings.mutable_media_settings()->set_video_fps(0);
  const Case cases[] = {
      {"no settings", no_settings, Reply::MEDIA_SETTING_INVALID, "MediaSettings parameter absence."},
      {"bad settings", bad_settings, Reply::MEDIA_SETTING_INVALID, "media settings invalid."},
      {"no game id before a game", Request(42, -1), Reply::GAME_NOT_START_YET, "Invalid game id."},
      {"cid 0", Request(0, 3), Reply::ACCOUNT_ID_INVALID, "Cid invalid. It must > 0"},
  };
  // The row is copied because the check takes a request it can modify: it completes the media
  // settings in place, and the table is const.
  for (Case test : cases) {
    Reply reply;
    EXPECT_FALSE(server_->CheckStartStreaming(test.request, &reply)) << test.name;
    EXPECT_EQ(reply.error_code(), test.code) << test.name;
    EXPECT_EQ(reply.error_msg(), test.text) << test.name;
    EXPECT_EQ(reply.server_ver(), "9.9.9(test)") << test.name;
  }
  // Before any game start, any other game id passes the check.
  Reply reply;
  nux::GSMStartStreaming any_game = Request(42, 123);
  EXPECT_TRUE(server_->CheckStartStreaming(any_game, &reply));
  EXPECT_EQ(any_game.media_settings().video_max_bit_rate(), 3000u);  // completed in place

  // The request that follows has a valid cid and valid settings, so the quit alone explains the
  // refusal.
  server_->ForceQuit(60000);
  Reply ending;
  nux::GSMStartStreaming request = Request(42, 3);
  EXPECT_FALSE(server_->CheckStartStreaming(request, &ending));
  EXPECT_EQ(ending.error_code(), Reply::SERVER_REBOOTING);
  EXPECT_EQ(ending.error_msg(), "GS is Ending.");
  EXPECT_EQ(ending.server_ver(), "9.9.9(test)");
}

// Once game 5 runs, the id in the request must match it. Id 6 gets the same code as having no game
// at all, although before a start an unrelated id such as 123 was accepted.
TEST_F(StreamingTest, RunningGameOnlyServesItsOwnGameId) {
  MakeGame(5, "demo");
  ASSERT_TRUE(server_->StartGameWithRequest(Order(), nullptr, nullptr));
  Reply reply;
  nux::GSMStartStreaming other = Request(42, 6);
  EXPECT_FALSE(server_->CheckStartStreaming(other, &reply));
  EXPECT_EQ(reply.error_code(), Reply::GAME_NOT_START_YET);
  nux::GSMStartStreaming own = Request(42, 5);
  EXPECT_TRUE(server_->CheckStartStreaming(own, &reply));
}

TEST_F(StreamingTest, ServedRequestOpensAPausedChannelAndFixesTheFirstPlayer) {
  MakeGame(5, "demo");
  nux::GSMStartGame order = Order();
  // The resize mode is what allows the requested render size to be applied later; a game with a
  // fixed window would skip that step.
  order.mutable_game_config()->set_window_mode(nux::GameConfig::Resize);
  fakes_.start->capture_mode = 3;
  ASSERT_TRUE(server_->StartGameWithRequest(order, nullptr, nullptr));
  // Drops the entries left by the game start, so the journal holds only what the streaming start
  // does.
  fakes_.journal.Clear();

  nux::GSMStartStreaming request = Request(42, 5);
  request.mutable_game_resolution()->set_render_width(1600);
  request.mutable_game_resolution()->set_render_height(900);
  request.set_remote_config("{\"k\":1}");
  // The player carries values both ways: the caller sets the session, and a served request writes
  // the opened channel's number into it.
  zg::StreamingPlayer player;
  player.input_index = 0;
  player.session_id = 31;
  Reply reply;
  ASSERT_TRUE(server_->StartStreaming(request, &reply, player, 2));
  EXPECT_EQ(reply.error_code(), Reply::NO_ERR);
  EXPECT_EQ(reply.error_msg(), "OK.");
  EXPECT_EQ(player.video_channel, 7u);
  // Comparing the whole list fixes the order as well as the content: the resolution is adjusted
  // before the channel opens, and the cursor is synchronised after it. The channel's mode 3 is the
  // capture mode given to the fake above.
  EXPECT_EQ(fakes_.journal.Entries(),
            (std::vector<std::string>{"start.AdjustResolution 1600x900", "start.SetPaasConfig",
                                      "channels.AddChannel 7 mode 3 paused", "io.SyncGameCursor"}));
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateGameStarted);
  EXPECT_EQ(server_->GetAccountId(), 42);
  EXPECT_EQ(server_->GetPlayMode(), 2);
  EXPECT_EQ(server_->GetSnapshotSession(), 31);

  // A second player changes none of the first player's values.
  nux::GSMStartStreaming second = Request(43, 5);
  zg::StreamingPlayer other;
  other.session_id = 32;
  // The second request differs in cid, session and play mode, so any value taken over from it
  // would show below. It still gets a channel of its own, 8 after 7.
  ASSERT_TRUE(server_->StartStreaming(second, &reply, other, 1));
  EXPECT_EQ(other.video_channel, 8u);
  EXPECT_EQ(server_->GetAccountId(), 42);
  EXPECT_EQ(server_->GetPlayMode(), 2);
  EXPECT_EQ(server_->GetSnapshotSession(), 31);
}

// A channel that replaces a streaming one streams at once: nobody would ask
// for the key frame that resumes a paused one.
TEST_F(StreamingTest, AChannelReplacingAStreamingOneOpensStreaming) {
  MakeGame(5, "demo");
  fakes_.start->capture_mode = 3;
  ASSERT_TRUE(server_->StartGameWithRequest(Order(), nullptr, nullptr));
  fakes_.journal.Clear();
  nux::GSMStartStreaming request = Request(42, 5);
  zg::StreamingPlayer player;
  player.keeps_streaming = true;
  Reply reply;
  ASSERT_TRUE(server_->StartStreaming(request, &reply, player, 2));
  // The two counts belong together: one channel was opened in mode 3, and none was opened paused.
  EXPECT_EQ(fakes_.journal.Count("channels.AddChannel 7 mode 3"), 1);
  EXPECT_EQ(fakes_.journal.Count("channels.AddChannel 7 mode 3 paused"), 0);
  // The owner's road asks the channel book.
  fakes_.channels->streaming = 7;
  EXPECT_TRUE(server_->IsVideoChannelStreaming(7));
  EXPECT_FALSE(server_->IsVideoChannelStreaming(8));
}

// Without a resizable game the requested resolution is not applied; a
// refused request opens nothing.
TEST_F(StreamingTest, FixedGameKeepsItsResolutionAndRefusalsOpenNothing) {
  // No game has been started here, so id 3 passes the check and the request is served; only the
  // resize is left out.
  nux::GSMStartStreaming request = Request(42, 3);
  request.mutable_game_resolution()->set_render_width(1600);
  request.mutable_game_resolution()->set_render_height(900);
  zg::StreamingPlayer player;
  Reply reply;
  fakes_.journal.Clear();
  ASSERT_TRUE(server_->StartStreaming(request, &reply, player, 1));
  EXPECT_EQ(fakes_.journal.Count("start.AdjustResolution 1600x900"), 0);
  fakes_.journal.Clear();
  // A cid of 0 fails the check before any journalled call, so the journal stays empty and the
  // player's channel keeps its initial 0.
  nux::GSMStartStreaming refused = Request(0, 3);
  zg::StreamingPlayer nobody;
  EXPECT_FALSE(server_->StartStreaming(refused, &reply, nobody, 1));
  EXPECT_TRUE(fakes_.journal.Entries().empty());
  EXPECT_EQ(nobody.video_channel, 0u);
}

// Zero means that the time has not been stamped yet. The first stamp wins, and later calls must
// leave it alone.
TEST_F(StreamingTest, GameReadyTimeIsStampedOnce) {
  EXPECT_EQ(server_->GetGameReadyTime(), 0);
  server_->StampGameReadyTime();
  const std::int64_t first = server_->GetGameReadyTime();
  EXPECT_GT(first, 0);
  // The clock moves on by five seconds so that a second stamp would store a different time; with a
  // clock standing still the last comparison would prove nothing.
  clock_.Advance(std::chrono::seconds(5));
  server_->StampGameReadyTime();
  EXPECT_EQ(server_->GetGameReadyTime(), first);
}

}  // namespace
