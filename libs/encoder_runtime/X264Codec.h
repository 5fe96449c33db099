#pragma once
// H.264 on libx264: zero-latency tuning, no B pictures, no lookahead, one
// picture in and one access unit out; average bit rate with a VBV. Bit
// rate changes in place; other changes reopen the encoder.
#include <cstdint>

#include "libs/encoder_runtime/BgraToI420.h"
#include "libs/encoder_runtime/CodecBackend.h"

typedef struct x264_t x264_t;

namespace zenc {

class X264Codec : public CodecBackend {
 public:
  X264Codec() = default;
  ~X264Codec() override;
  EncStatus Open(const CodecSettings& settings) override;
  EncStatus Change(const CodecSettings& settings) override;
  EncStatus Load(const CodecPicture& picture) override;
  EncStatus Encode(const CodecPicture& picture, CodecOutput& output) override;
  void EndOfStream() override;

 private:
  void Close();

  x264_t* encoder_ = nullptr;
  CodecSettings settings_;
  BgraToI420 converter_;
  I420View loaded_;  // the converter's planes once a picture is loaded
  std::int64_t pts_ = 0;
};

}  // namespace zenc
