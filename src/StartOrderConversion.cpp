/*
 * Builds the manager's start message from the indexer's start order in one pass. BuildGSMStartGame
 * copies the plain fields itself and passes the nested game and encode settings to the Fill
 * helpers, which write into the message in place. Values the order does not supply, such as the
 * player limits and the audio format, come from the constants below. No error is reported: a part
 * missing from the order reads as protobuf defaults.
 */
#include "src/StartOrderConversion.h"

#include "GSM_GS.pb.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace q9 = Q9::PROTOCOLS;
namespace nux = NUX::PROTOCOLS;

constexpr const char* kBusinessId = "jqaxxdmvwdr";
// Fixed here, not taken from the order; one player goes with the single-player game mode set
// below.
constexpr std::int32_t kMaxPlayers = 1;
constexpr std::int32_t kMaxUsers = 4;
constexpr std::uint32_t kStableMaxWidth = 3840;
constexpr std::uint32_t kStableMaxHeight = 2160;
constexpr std::uint32_t kStableGop = 0;
constexpr std::uint32_t kStableFrameIntervalP = 1;
constexpr std::uint32_t kAudioBitRate = 128000;
constexpr std::uint32_t kAudioSampleRate = 48000;

// Game pad and touch pad select their own input; anything else is mouse and keyboard.
nux::InputDevice InputDeviceOf(const q9::StartAppSpec& app) {
  // Only the first listed device decides, so touch pad before game pad gives TOUCHSCREEN. The list
  // is tested for emptiness first because reading entry 0 of an empty repeated field is out of
  // range.
  if (app.support_device_list_size() == 0) return nux::KEYBOARDANDMOUSE;
  switch (app.support_device_list(0)) {
    case q9::GAMEPAD:
      return nux::XBOX360CONTROLLER;
    case q9::TOUCHPAD:
      return nux::TOUCHSCREEN;
    default:
      return nux::KEYBOARDANDMOUSE;
  }
}

// One value serves intra, P and B frames alike, since the order carries a single QP where the
// encoder message has three.
void SetAllQps(nux::EncoderQP& qp, std::int32_t value) {
  qp.set_qp_intra(value);
  qp.set_qp_inter_p(value);
  qp.set_qp_inter_b(value);
}

void AddVariableEncode(const q9::EncodeSpec& spec, nux::StreamingEncode& encode) {
  nux::VideoEncodeVariably& entry = *encode.add_video_encode_variably();
  entry.set_enc_format(spec.enc_format());
  entry.set_image_width(static_cast<std::uint32_t>(spec.reso_width_default()));
  entry.set_image_height(static_cast<std::uint32_t>(spec.reso_height_default()));
  entry.set_video_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_default()));
  entry.set_video_max_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_max()));
  entry.set_video_fps(static_cast<std::uint32_t>(spec.reso_fps_default()));
  SetAllQps(*entry.mutable_minqp(), spec.reso_qp_min());
  SetAllQps(*entry.mutable_maxqp(), spec.reso_qp_max());
  entry.set_video_min_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_min()));
  entry.set_support_hardware_decode(true);
}

void FillStreamingEncode(const q9::StartAppStream& order, nux::StreamingEncode& encode) {
  for (const q9::EncodeSpec& spec : order.encode_spec()) AddVariableEncode(spec, encode);
  nux::VideoEncodeStably& stable = *encode.mutable_video_encode_stably();
  stable.set_max_width(kStableMaxWidth);
  stable.set_max_height(kStableMaxHeight);
  stable.set_video_gop(kStableGop);
  stable.set_frame_interval_p(kStableFrameIntervalP);
  stable.set_bitrate_ctl(nux::VBR);
  stable.set_enable_aq(true);
  stable.set_enable_ltr(false);
  stable.set_enable_intra_refresh(false);
  // Only the first spec supplies the starting QP. Without a spec initial_rcqp stays unset; calling
  // its mutable accessor alone would already mark it present.
  if (order.encode_spec_size() > 0) {
    SetAllQps(*stable.mutable_initial_rcqp(), order.encode_spec(0).reso_qp_default());
  }
  nux::StreamingAudioEncode& audio = *encode.mutable_audio_encode();
  audio.set_audio_codec_type(nux::StreamingAudioEncode::OPUS);
  audio.set_audio_bit_rate(kAudioBitRate);
  audio.set_audio_sample_rate(kAudioSampleRate);
}

void FillGameConfig(const q9::StartAppSpec& app, const q9::ServerSpec& server, nux::GameConfig& config) {
  // The game's picture size is the server's render size; the encoded sizes come from the encode
  // specs and may differ.
  config.set_image_width(server.render_width());
  config.set_image_height(server.render_height());
  config.set_graphics_quality(app.graphics_quality());
  config.set_start_app_param(app.start_app_param());
  config.set_window_mode(nux::GameConfig::Fix);
}

}  // namespace

nux::GSMStartGame BuildGSMStartGame(const q9::StartAppStream& order, std::int64_t container_id) {
  const q9::StartAppSpec& app = order.start_app_spec();
  const q9::ServerSpec& server = order.server_spec();
  const q9::UserSpec& user = order.user_spec();
  nux::GSMStartGame start;
  start.set_cid(order.sid());
  // Keeps the low 32 bits of the app id: 4294967301 (2^32 + 5) becomes 5, and 4294967295 becomes
  // -1. The mask is applied to the unsigned form, so the sign plays no part in it.
  start.set_game_id(static_cast<std::int32_t>(static_cast<std::uint64_t>(app.app_id()) & 0xffffffffu));
  start.set_app_type(app.app_type());
  start.set_game_mode(nux::ENUM_GAMEMODE_SINGLE_PLAYER);
  start.set_user_id(user.user_id());
  start.set_provider_id(user.provider_tid());
  start.set_input_device(InputDeviceOf(app));
  start.set_server_language(server.server_language());
  start.set_game_language(app.game_language());
  start.set_timezone(server.timezone());
  start.set_oss_cdn(app.oss_cdn_url());
  start.set_game_dir(app.install_dir());
  start.set_no_input_timeout(app.no_input_timeout());
  start.set_max_player_num(kMaxPlayers);
  start.set_max_user_num(kMaxUsers);
  start.set_bid(kBusinessId);
  start.set_game_cfg_md5(app.cfg_pkg_md5());
  start.set_config_file(app.config_file_content());
  FillGameConfig(app, server, *start.mutable_game_config());
  FillStreamingEncode(order, *start.mutable_streaming_encode());
  start.set_client_mode(nux::DEFAULT_MODE);
  start.set_is_pooling(false);
  nux::ServiceInfo& service = *start.mutable_service_info();
  service.set_cid(static_cast<std::uint64_t>(order.sid()));
  // The service record's server id is a 32-bit field: it keeps the
  // container id's low 32 bits.
  service.set_gs_id(static_cast<std::uint32_t>(static_cast<std::uint64_t>(container_id) & 0xffffffffu));
  *start.mutable_rtc_spec() = order.rtc_spec();
  start.set_orientation(server.orientation());
  start.set_client_type(order.client_spec().client_type());
  *start.mutable_archive_spec() = order.archive_spec();
  // rtc_spec and archive_spec were copied whole through mutable accessors, so they count as
  // present in the result even when the order had none.
  return start;
}

}  // namespace Zephorama::GAMESERVER
