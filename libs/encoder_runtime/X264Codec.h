#pragma once
// H.264 on libx264: zero-latency tuning, no B pictures, no lookahead, one
// picture in and one access unit out; average bit rate with a VBV. Bit
// rate changes in place; other changes reopen the encoder.
#include "libs/encoder_runtime/I420CodecBase.h"

typedef struct x264_t x264_t;

namespace zenc {

class X264Codec : public I420CodecBase {
 public:
  X264Codec() = default;
  ~X264Codec() override;
  EncStatus Open(const CodecSettings& settings) override;
  EncStatus Change(const CodecSettings& settings) override;
  EncStatus Encode(const CodecPicture& picture, CodecOutput& output) override;
  void EndOfStream() override;

 private:
  bool IsOpen() const override { return encoder_ != nullptr; }
  void Close();

  x264_t* encoder_ = nullptr;
};

}  // namespace zenc
