#pragma once
// One encoder channel. Created paused by a successful Init; delivers every
// encoded frame through the channel's EncodedFrameSink on its own thread.
// Results: non-zero is success (the changes too, so that a refused change
// is reported as refused).
#include <cstdint>
#include <memory>

namespace NUX::PROTOCOLS {
class EncoderQP;
}

namespace Zephorama::GAMESERVER {

class IFBCGlobalStatus;
struct GrabInfo;
struct EncoderChannelCfg;
struct EncodedFrameSink;

class IFBCEncoder {
 public:
  virtual ~IFBCEncoder() = default;
  virtual void SetGlobalStatus(IFBCGlobalStatus* status) = 0;
  // The elementary-stream dump path (empty when dumping is off).
  virtual void SetExtraConfig(const char* config) = 0;
  virtual void SetBitrateControl(int control) = 0;
  virtual void SetExtension(void* extension) = 0;
  virtual int Init(const GrabInfo* grab, std::int32_t channel_id, const EncoderChannelCfg* cfg,
                   EncodedFrameSink* sink) = 0;
  virtual int EncodeStart(int ignored) = 0;
  virtual int ModifyBitRate(int kbps, int max_kbps) = 0;
  virtual int ModifyEncSize(int width, int height) = 0;
  virtual int ModifyFPS(int fps) = 0;
  virtual int ModifyQP(const NUX::PROTOCOLS::EncoderQP* min_qp, const NUX::PROTOCOLS::EncoderQP* max_qp) = 0;
  virtual int GetFps() = 0;
  // kCodecH264 or kCodecHevc.
  virtual int GetCodec() = 0;
  virtual int PauseEncode() = 0;
  virtual int IsSupported() = 0;
  // Takes the latest grab record; 0 when a needed rebuild failed.
  virtual int NeedRebuild(const GrabInfo* grab) = 0;
  virtual void ForceIFrame() = 0;
  // Deletes the object.
  virtual void Release() = 0;
};

// Encoders are owned through this pointer, which releases them.
struct EncoderRelease {
  void operator()(IFBCEncoder* encoder) const {
    if (encoder != nullptr) encoder->Release();
  }
};
using EncoderPtr = std::unique_ptr<IFBCEncoder, EncoderRelease>;

}  // namespace Zephorama::GAMESERVER
