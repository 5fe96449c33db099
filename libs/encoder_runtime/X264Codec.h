#pragma once
// H.264 on libx264: zero-latency tuning, no B pictures, no lookahead, one
// picture in and one access unit out; average bit rate with a VBV. Bit
// rate changes in place; other changes reopen the encoder.
#include <memory>

#include "libs/encoder_runtime/I420CodecBase.h"

typedef struct x264_t x264_t;

namespace zenc {

class X264Codec final : public I420CodecBase {
 private:
  struct Closer {
    void operator()(x264_t* encoder) const;
  };

  bool IsOpen() const override { return encoder_ != nullptr; }
  EncStatus OpenCodec(const CodecSettings& settings) override;
  EncStatus ChangeRates(const CodecSettings& settings) override;
  EncStatus EncodePlanes(const I420View& planes, std::int64_t pts, const CodecPicture& picture,
                         CodecOutput& output) override;
  void Drain() override;

  std::unique_ptr<x264_t, Closer> encoder_;
};

}  // namespace zenc
