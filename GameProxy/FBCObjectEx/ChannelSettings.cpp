/*
 * Translates the media settings of a channel order into an encoder configuration, field by field.
 * Nothing is range-checked here; CmdList::SetChannel tests the frame rate, format and rate control
 * for presence or value before it calls in.
 */
#include "GameProxy/FBCObjectEx/ChannelSettings.h"

#include "protocol_common.pb.h"
#include "protocol_common_old.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

EncoderQPTriple Triple(const NUX::PROTOCOLS::EncoderQP& qp) {
  return EncoderQPTriple{qp.qp_inter_p(), qp.qp_inter_b(), qp.qp_intra()};
}

// Values above 2147483647 come out negative.
std::int32_t I32(std::uint32_t value) { return static_cast<std::int32_t>(value); }

}  // namespace

std::int32_t ProfileIdc(int settings_profile) {
  switch (settings_profile) {
    case NUX::PROTOCOLS::MediaSettings::MAIN:
      return kProfileMain;
    case NUX::PROTOCOLS::MediaSettings::HIGH:
      return kProfileHigh;
    default:
      return kProfileBaseline;
  }
}

EncoderChannelCfg EncoderChannelCfgFromSettings(const NUX::PROTOCOLS::MediaSettings& s) {
  EncoderChannelCfg cfg;
  // Everything except H.265 becomes H.264, even an unset format, which is why SetChannel refuses
  // unset and NONE beforehand.
  cfg.eEncType = s.enc_format() == Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265 ? kCodecHevc : kCodecH264;
  cfg.width = I32(s.image_width());
  cfg.height = I32(s.image_height());
  cfg.fps = I32(s.video_fps());
  cfg.bitrateKbps = I32(s.video_bit_rate());
  cfg.maxBitrateKbps = I32(s.video_max_bit_rate());
  cfg.maxWidth = I32(s.max_width());
  cfg.maxHeight = I32(s.max_height());
  cfg.profile = ProfileIdc(s.profile());
  cfg.gop = I32(s.video_gop());
  // The constant QP is the intra value of the same message that fills initQP below.
  cfg.constQP = s.initial_rcqp().qp_intra();
  cfg.initQP = Triple(s.initial_rcqp());
  cfg.minQP = Triple(s.minqp());
  cfg.maxQP = Triple(s.maxqp());
  cfg.idrPeriod = I32(s.idr_period());
  cfg.vbvBufferSize = I32(s.vbv_buffer_size());
  cfg.vbvInitialDelay = I32(s.vbv_initial_delay());
  // The presence test keeps the default of EncoderChannelCfg when the field is unset. Fields
  // copied without a test, such as enableTemporalSVC, take the protobuf default instead.
  if (s.has_enable_aq()) cfg.enableAQ = s.enable_aq();
  cfg.enableTemporalSVC = s.enable_temporal_svc();
  if (s.has_disable_spspps()) cfg.disableSPSPPS = s.disable_spspps();
  if (s.has_repeat_spspps()) cfg.repeatSPSPPS = s.repeat_spspps();
  cfg.enableLTR = s.enable_ltr();
  cfg.enableIntraRefresh = s.enable_intra_refresh();
  cfg.ltrNumFrames = I32(s.ltr_num_frames());
  cfg.intraRefreshPeriod = I32(s.intra_refresh_period());
  cfg.intraRefreshCnt = I32(s.intra_refresh_cnt());
  cfg.bitrateCtl = static_cast<std::int32_t>(s.bitrate_ctl());
  cfg.frameIntervalP = I32(s.frame_interval_p());
  return cfg;
}

}  // namespace Zephorama::GAMESERVER
