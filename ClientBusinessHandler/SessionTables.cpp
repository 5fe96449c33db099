/*
 * Translates session data between the numbers and messages of different parties: kick reasons to
 * end codes, core codes to reply rows, and three encode messages into one settings message. The
 * functions keep no state and do not call one another. Each switch has a default, so an unlisted
 * input still gets a defined answer.
 */
#include "ClientBusinessHandler/SessionTables.h"

#include <strings.h>

#include "GS_CLIENT.pb.h"
#include "protocol_common.pb.h"
#include "protocol_common_old.pb.h"

namespace Zephorama::GAMESERVER {

namespace {
using KickReason = NUX::PROTOCOLS::Kick;
// Used for a REQUIRED kick that brings no reason number of its own.
constexpr std::int32_t kRequiredEndCode = 18;
}  // namespace

std::int32_t KickEndCode(const NUX::PROTOCOLS::Kick& kick) {
  switch (kick.kick_reason()) {
    // A number carried by the kick is passed through unchecked; a carried 0 therefore counts as
    // not reported, and only an absent one falls back to 18.
    case KickReason::REQUIRED: return kick.has_gsm_kick_reason() ? kick.gsm_kick_reason() : kRequiredEndCode;
    case KickReason::GAME_PROC_CLOSE: return 17;
    case KickReason::NO_VIDEO_DEVICE_LEFT: return 20;
    case KickReason::ONLY_SPECTATOR_LEFT: return 13;
    case KickReason::SAME_ACCOUNT_ONLINE: return 14;
    case KickReason::ONLINE_LINK_TIMEOUT: return 41;
    case KickReason::ONLINE_TIMEOUT: return 42;
    case KickReason::ILLEGAL_BEHAVIOUR_MODIFY_DISPLAY: return 46;
    case KickReason::MODIFY_SYSTEM_FILE: return 47;
    default: return 0;
  }
}

std::int32_t EncodedFormat(std::int32_t format) {
  return format == Q9::PROTOCOLS::STREAM_ENC_FORMAT_VP8 ? Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264 : format;
}

StartResultRow StartResultFor(bool started, std::int32_t core_code) {
  // The core's code is ignored on success, whatever it holds.
  if (started) return {0, "ok"};
  switch (core_code) {
    case 66: return {116005, "The game configuration file format is incorrect and cannot be read"};
    case 70: return {116003, "Startup directory invalid"};
    case 72: return {116002, "Repeatedly starting the game"};
    case 73: return {116006, "Failed to recover archive"};
    case 74: return {116004, "Failed to prepare the game runtime environment, please check the script"};
    case 76: return {116007, "Failed to create game process"};
    case 78: return {116010, "The game xml file save to local failed"};
    case 79: return {116011, "The game xml file not exist"};
    // Also catches the gaps between the listed codes, such as 71 or 77.
    default: return {116001, "Unknown error"};
  }
}

// Per-picture values come from `variant`, values shared by all pictures from `stable`. Presence is
// not carried over: an unset source field is read as its default and overwrites what `out` held.
// The QP messages are copied whole, and mutable access creates them in `out` even when the source
// has none.
void MergeMediaSettings(NUX::PROTOCOLS::MediaSettings& out, const NUX::PROTOCOLS::VideoEncodeVariably& variant,
                        const NUX::PROTOCOLS::VideoEncodeStably& stable,
                        const NUX::PROTOCOLS::StreamingAudioEncode& audio) {
  out.set_enc_format(variant.enc_format());
  out.set_image_width(variant.image_width());
  out.set_image_height(variant.image_height());
  out.set_video_bit_rate(variant.video_bit_rate());
  out.set_video_max_bit_rate(variant.video_max_bit_rate());
  out.set_video_min_bit_rate(variant.video_min_bit_rate());
  out.set_video_fps(variant.video_fps());
  *out.mutable_minqp() = variant.minqp();
  *out.mutable_maxqp() = variant.maxqp();
  out.set_max_width(stable.max_width());
  out.set_max_height(stable.max_height());
  out.set_video_gop(stable.video_gop());
  out.set_frame_interval_p(stable.frame_interval_p());
  out.set_bitrate_ctl(stable.bitrate_ctl());
  *out.mutable_initial_rcqp() = stable.initial_rcqp();
  out.set_enable_temporal_svc(stable.enable_temporal_svc());
  out.set_enable_aq(stable.enable_aq());
  out.set_enable_ltr(stable.enable_ltr());
  out.set_ltr_num_frames(stable.ltr_num_frames());
  out.set_enable_intra_refresh(stable.enable_intra_refresh());
  out.set_intra_refresh_cnt(stable.intra_refresh_cnt());
  out.set_intra_refresh_period(stable.intra_refresh_period());
  out.set_vbv_buffer_size(stable.vbv_buffer_size());
  out.set_vbv_initial_delay(stable.vbv_initial_delay());
  out.set_tuning_level(stable.tuning_level());
  out.set_video_codec_type(stable.video_codec_method());
  // These three are fixed for every stream and are not taken from the request.
  out.set_repeat_spspps(true);
  out.set_disable_spspps(false);
  out.set_is_separate_spspps(false);
  // Converted by number, not by name, so the two audio codec enums must keep the same numbering.
  out.set_audio_codec_type(static_cast<NUX::PROTOCOLS::MediaSettings::AudioCodecType>(audio.audio_codec_type()));
  out.set_audio_sample_rate(audio.audio_sample_rate());
  out.set_audio_bit_rate(audio.audio_bit_rate());
}

// Compares the whole word: "steamlibrary" matches, "SteamLibrary2" does not.
bool IsSteamLibraryApp(const std::string& app_type) {
  return !app_type.empty() && strcasecmp(app_type.c_str(), "SteamLibrary") == 0;
}

}  // namespace Zephorama::GAMESERVER
