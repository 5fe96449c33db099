// The streaming start: whether a player's stream request may be served, the
// check and completion of its media settings, and the opening of the
// player's video channel.
#include <chrono>

#include "GSM_GS.pb.h"
#include "common/ConsolePrinter.h"
#include "common/LogMessage.h"
#include "protocol/LogSafeText.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace nux = NUX::PROTOCOLS;

// Admits a player to the running stream. StartStreaming first lets CheckStartStreaming refuse the
// request or, through ValidateMediaSettings, fill in absent settings; only then does it adjust the
// game's resolution, forward the player's configuration and open the video channel. A refusal
// leaves its reason in the reply and touches neither game nor channel. The play mode, account,
// first media settings and snapshot session are shared state that the first admitted player
// claims, and later players leave them unchanged.
constexpr std::uint32_t kMinVideoBitRate = 10;
// The limit itself is allowed: 50000 passes and 50001 is refused.
constexpr std::uint32_t kMaxAudioSampleRate = 50000;
constexpr std::uint32_t kMinVideoFps = 1;
constexpr int kConsoleGreen = 1;

using Reply = nux::GSMStartStreaming_R;

void Refuse(Reply* reply, Reply::ErrorCode code, const std::string& text) {
  reply->set_error_code(code);
  reply->set_error_msg(text);
}

// Returns false so that a failing check can report and leave in one statement; either pointer may
// be null.
bool Invalid(std::int32_t* code, std::string* text, const char* message) {
  if (code != nullptr) *code = Reply::MEDIA_SETTING_INVALID;
  if (text != nullptr) *text = message;
  return false;
}

}  // namespace

// The checks run in a fixed order and the first failure decides the reply. The request is modified
// even when a later check, such as the cid, refuses it.
bool GameServer::CheckStartStreaming(nux::GSMStartStreaming& request, Reply* reply) {
  // Set first, so that refusals carry the version too.
  reply->set_server_ver(settings_.version);
  // Relies on the numeric order of the states: whatever lies above kStateGameStarted counts as
  // shutting down.
  if (state_.load() > kStateGameStarted) {
    ZEB_LOG(loglevel::kWarning) << "GS is preparing to shutdown. online refused.";
    Refuse(reply, Reply::SERVER_REBOOTING, "GS is Ending.");
    return false;
  }
  if (!request.has_media_settings()) {
    Refuse(reply, Reply::MEDIA_SETTING_INVALID, "MediaSettings parameter absence.");
    return false;
  }
  std::int32_t code = 0;
  std::string text;
  // The check completes the request's own settings.
  if (!ValidateMediaSettings(*request.mutable_media_settings(), &code, &text)) {
    Refuse(reply, static_cast<Reply::ErrorCode>(code), text);
    return false;
  }
  // With game 7 running, only a request for 7 passes. With none running, a request for 7 passes
  // and one for -1 is refused.
  const std::int32_t running_game = GetGameStartInfo().game_id;
  if ((running_game != -1 && request.game_id() != running_game) ||
      (running_game == -1 && request.game_id() == -1)) {
    Refuse(reply, Reply::GAME_NOT_START_YET, "Invalid game id.");
    ZEB_LOG(loglevel::kWarning) << "[GameServer::StartStreaming] Check GameId: Invalid game id.";
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "[GameServer] Check GameId OK...";
  // Zero must stay out because StartStreaming uses it in account_id_ to mean that no player has
  // claimed the account yet.
  if (request.cid() <= 0) {
    Refuse(reply, Reply::ACCOUNT_ID_INVALID, "Cid invalid. It must > 0");
    ZEB_LOG(loglevel::kWarning) << "Error !!! Online with Cid id 0 !!!";
    return false;
  }
  return true;
}

bool GameServer::ValidateMediaSettings(nux::MediaSettings& settings, std::int32_t* code, std::string* text) {
  ZEB_LOG(loglevel::kInfo) << "fps: " << settings.video_fps();
  // Sizes are checked for presence only, whereas bit rate and frame rate must also reach their
  // minimum: a bit rate of 10 passes, 9 does not.
  const bool complete = settings.has_video_fps() && settings.has_video_bit_rate() && settings.has_image_width() &&
                        settings.has_image_height() && settings.has_max_width() && settings.has_max_height();
  if (!complete || settings.video_bit_rate() < kMinVideoBitRate ||
      settings.audio_sample_rate() > kMaxAudioSampleRate || settings.video_fps() < kMinVideoFps) {
    ZEB_LOG(loglevel::kError) << LogPeerText(settings);
    return Invalid(code, text, "media settings invalid.");
  }
  if (!settings.has_bitrate_ctl()) {
    return Invalid(code, text, "media settings invalid. VBR or CBR should be specified");
  }
  // Variable bit rate needs a non-zero maximum from the player. In other modes an absent maximum
  // becomes the bit rate itself, so 8000 gives 8000, and a given one is kept.
  if (settings.bitrate_ctl() == nux::VBR) {
    if (settings.video_max_bit_rate() == 0) {
      return Invalid(code, text, "media settings invalid. VBR should set max_bit_rate value.");
    }
  } else if (!settings.has_video_max_bit_rate()) {
    settings.set_video_max_bit_rate(settings.video_bit_rate());
  }
  // The presence of the flag counts, not its value: even when it is false, both count and period
  // must be given.
  if (settings.has_enable_intra_refresh() &&
      (!settings.has_intra_refresh_cnt() || !settings.has_intra_refresh_period())) {
    return Invalid(code, text,
                   "Intra Refresh parameters not match, absence refresh count or refresh period.");
  }
  // From here on nothing can fail. Defaults go only into absent fields, so values the player set
  // explicitly stand.
  if (!settings.has_enc_preset()) settings.set_enc_preset(nux::ENC_PRESET_FASTER);
  if (!settings.has_video_gop()) settings.set_video_gop(0);
  if (!settings.has_enc_format()) settings.set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
  if (!settings.has_profile()) settings.set_profile(nux::MediaSettings::BASELINE);
  return true;
}

bool GameServer::StartStreaming(nux::GSMStartStreaming& request, Reply* reply, StreamingPlayer& player,
                                std::int32_t game_mode) {
  if (!CheckStartStreaming(request, reply)) return false;
  ZEB_LOG(loglevel::kInfo) << "gameserver start streaming";
  // Copied after the check, so the channel and the stored first settings include the defaults
  // filled in there.
  const nux::MediaSettings settings = request.media_settings();
  const GameStartInfo game = GetGameStartInfo();
  // window_resize was fixed when the game started; both dimensions must be present, so the game
  // never gets half a size.
  if (game.window_resize && request.has_game_resolution() && request.game_resolution().has_render_width() &&
      request.game_resolution().has_render_height()) {
    const std::uint32_t width = request.game_resolution().render_width();
    const std::uint32_t height = request.game_resolution().render_height();
    game_start_manager_->AdjustResolution(width, height);
    ZEB_LOG(loglevel::kInfo) << "[GameServer::StartStreaming] Set the resolution to " << width << " * " << height;
  }
  ZEB_LOG(loglevel::kInfo) << "[GameServer::DoClientOnlineFirst]Setting video stream channel...";
  if (request.has_remote_config()) {
    game_start_manager_->SetPaasConfig(request.remote_config());
    // The player's configuration text is the game's business.
    ZEB_LOG(loglevel::kInfo) << "[GameServer::StartStreaming] Send remote_config: "
                             << TextKind(request.remote_config());
  }
  std::string log_text;
  // A player's first channel waits for its peer's key-frame request; one
  // that replaces a streaming channel has nobody left to ask for it.
  channel_manager_->AddChannel(settings, player.video_channel, capture_mode_.load(), log_text,
                               !player.keeps_streaming);
  // Logged after AddChannel because that call takes video_channel by reference and assigns a new
  // channel when it was 0.
  ZEB_LOG(loglevel::kInfo) << "[GameServer::DoClientOnlineFirst]Setting video stream channel fin..."
                          << "inputIdx:" << player.input_index << ",vStreamChannelIdx:" << player.video_channel
                          << ",linkState:" << player.link_state;
  reply->set_error_code(Reply::NO_ERR);
  reply->set_error_msg("OK.");
  std::int32_t no_mode = -1;
  // -1 means that no mode is set yet, so the first player's mode stays for those who follow.
  play_mode_.compare_exchange_strong(no_mode, game_mode);
  std::int32_t started = kStateStarted;
  // Moves on only from kStateStarted. A plain store could overwrite a shutdown state set since the
  // check at the top.
  state_.compare_exchange_strong(started, kStateGameStarted);
  ZEB_LOG(loglevel::kInfo) << "Player online OK, gameid:" << game.game_id << " cid: " << request.cid();
  ConsolePrinter::instance().Print("Client online OK.", kConsoleGreen);
  ZEB_LOG(loglevel::kInfo) << "[GameServer::DoClientOnlineFirst] set player " << player.input_index << " to "
                          << request.cid();
  std::int64_t no_account = 0;
  // Only the first admitted player gets in here: if cid 42 comes first, a later 43 finds 42 in
  // account_id_, the exchange fails, and the settings and session of 42 remain.
  if (account_id_.compare_exchange_strong(no_account, request.cid())) {
    first_media_settings_ = std::make_unique<nux::MediaSettings>(settings);
    snapshot_session_ = player.session_id;
  }
  // Done for every admitted player, not just the first, so that a late joiner also triggers a
  // cursor update.
  SyncGameCursor();
  return true;
}

}  // namespace Zephorama::GAMESERVER
