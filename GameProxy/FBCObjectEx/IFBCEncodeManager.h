#pragma once
// The owner of a session's encoder channels, keyed by the channel id (the
// channel order's stream index).
#include <cstdint>

namespace NUX::PROTOCOLS {
class EncoderQP;
}

namespace Zephorama::GAMESERVER {

class IFBCGlobalStatus;
struct GrabInfo;
struct EncoderChannelCfg;
struct EncodedFrameSink;

class IFBCEncodeManager {
 public:
  virtual ~IFBCEncodeManager() = default;
  virtual void SetGlobalStatus(IFBCGlobalStatus* status) = 0;
  // 1 when the channel exists, else 0.
  virtual int HasChannel(const std::int32_t* channel_id) = 0;
  // The channel's codec, -1 when there is no such channel.
  virtual int GetChannelCodec(const std::int32_t* channel_id) = 0;
  // 1 when the channel was created.
  virtual int SetEncoderChannel(std::int32_t channel_id, const EncoderChannelCfg* cfg, EncodedFrameSink* sink,
                                int create_paused, const char* dump_path) = 0;
  virtual int SetBitrateControl(std::int32_t channel_id, int control) = 0;
  virtual int ModifyBitRate(std::int32_t channel_id, int kbps, int max_kbps) = 0;
  virtual int ModifyFPS(std::int32_t channel_id, int fps) = 0;
  virtual int ModifyEncSize(std::int32_t channel_id, int width, int height) = 0;
  virtual int ModifyQP(std::int32_t channel_id, const NUX::PROTOCOLS::EncoderQP* min_qp,
                       const NUX::PROTOCOLS::EncoderQP* max_qp) = 0;
  virtual int DeleteChannel(std::int32_t channel_id) = 0;
  virtual int PauseChannel(std::int32_t channel_id) = 0;
  virtual int ResumeChannel(std::int32_t channel_id) = 0;
  virtual int GetChannelFps(std::int32_t channel_id) = 0;
  virtual void ForceIFrame(std::int32_t channel_id) = 0;
  // 0 with no channel, else 1.
  virtual int IsChannelSupported() = 0;
  virtual int NeedRebuild(const GrabInfo* grab) = 0;
  // Deletes the object.
  virtual void Release() = 0;
};

}  // namespace Zephorama::GAMESERVER
