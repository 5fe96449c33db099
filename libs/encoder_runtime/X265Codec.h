#pragma once
// HEVC on libx265: zero-latency tuning, no B pictures, no lookahead, one
// picture in and one access unit out; average bit rate with a VBV. Bit
// rate changes in place; other changes reopen the encoder.
#include "libs/encoder_runtime/I420CodecBase.h"

struct x265_encoder;
struct x265_param;

namespace zenc {

class X265Codec : public I420CodecBase {
 public:
  X265Codec() = default;
  ~X265Codec() override;
  EncStatus Open(const CodecSettings& settings) override;
  EncStatus Change(const CodecSettings& settings) override;
  EncStatus Encode(const CodecPicture& picture, CodecOutput& output) override;
  void EndOfStream() override;

 private:
  bool IsOpen() const override { return encoder_ != nullptr; }
  void Close();

  x265_encoder* encoder_ = nullptr;
  x265_param* param_ = nullptr;
};

}  // namespace zenc
