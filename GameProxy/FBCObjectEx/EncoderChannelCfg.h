#pragma once
// The configuration of one encoder channel, built by the command list from a
// channel order's media settings; the encode manager keeps a copy per
// channel and the encoder reads it.
#include <cstdint>

namespace Zephorama::GAMESERVER {

// Codec codes of a channel.
constexpr std::int32_t kCodecH264 = 4;
constexpr std::int32_t kCodecHevc = 7;

// H.264 profile_idc values.
constexpr std::int32_t kProfileBaseline = 66;
constexpr std::int32_t kProfileMain = 77;
constexpr std::int32_t kProfileHigh = 100;

struct EncoderQPTriple {
  std::int32_t p = 0;
  std::int32_t b = 0;
  std::int32_t i = 0;
  bool operator==(const EncoderQPTriple& o) const { return p == o.p && b == o.b && i == o.i; }
};

struct EncoderChannelCfg {
  std::int32_t eEncType = -1;  // kCodecH264 or kCodecHevc
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
  std::int32_t bitrateKbps = 1200;
  std::int32_t maxBitrateKbps = 1200;
  std::int32_t maxWidth = 0;
  std::int32_t maxHeight = 0;
  std::int32_t profile = 0;  // H.264 profile_idc
  std::int32_t gop = -1;
  std::int32_t constQP = 10;
  EncoderQPTriple initQP;
  EncoderQPTriple minQP;
  EncoderQPTriple maxQP;
  std::int32_t idrPeriod = 0;
  std::int32_t vbvBufferSize = 0;
  std::int32_t vbvInitialDelay = 0;
  bool enableAQ = true;
  bool enableTemporalSVC = false;
  bool disableSPSPPS = false;
  bool repeatSPSPPS = true;
  bool enableLTR = false;
  bool enableIntraRefresh = true;
  std::int32_t ltrNumFrames = 0;
  std::int32_t intraRefreshPeriod = 0;
  std::int32_t intraRefreshCnt = 0;
  std::int32_t bitrateCtl = 0;
  std::int32_t frameIntervalP = 1;
};

}  // namespace Zephorama::GAMESERVER
