#pragma once
// HEVC on libx265: zero-latency tuning, no B pictures, no lookahead, one
// picture in and one access unit out; average bit rate with a VBV. Bit
// rate changes in place; other changes reopen the encoder.
#include <memory>

#include "libs/encoder_runtime/I420CodecBase.h"

struct x265_encoder;
struct x265_param;

namespace zenc {

class X265Codec final : public I420CodecBase {
 private:
  struct Closer {
    void operator()(x265_encoder* encoder) const;
    void operator()(x265_param* param) const;
  };

  bool IsOpen() const override { return encoder_ != nullptr; }
  EncStatus OpenCodec(const CodecSettings& settings) override;
  EncStatus ChangeRates(const CodecSettings& settings) override;
  EncStatus EncodePlanes(const I420View& planes, std::int64_t pts, const CodecPicture& picture,
                         CodecOutput& output) override;
  void Drain() override;

  // The encoder goes before the parameters it was opened with.
  std::unique_ptr<x265_param, Closer> param_;
  std::unique_ptr<x265_encoder, Closer> encoder_;
};

}  // namespace zenc
