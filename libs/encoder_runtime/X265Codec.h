#pragma once
// HEVC on libx265: zero-latency tuning, no B pictures, no lookahead, one
// picture in and one access unit out; average bit rate with a VBV. Bit
// rate changes in place; other changes reopen the encoder.
#include <cstdint>

#include "libs/encoder_runtime/BgraToI420.h"
#include "libs/encoder_runtime/CodecBackend.h"

struct x265_encoder;
struct x265_param;

namespace zenc {

class X265Codec : public CodecBackend {
 public:
  X265Codec() = default;
  ~X265Codec() override;
  EncStatus Open(const CodecSettings& settings) override;
  EncStatus Change(const CodecSettings& settings) override;
  EncStatus Load(const CodecPicture& picture) override;
  EncStatus Encode(const CodecPicture& picture, CodecOutput& output) override;
  void EndOfStream() override;

 private:
  void Close();

  x265_encoder* encoder_ = nullptr;
  x265_param* param_ = nullptr;
  CodecSettings settings_;
  BgraToI420 converter_;
  I420View loaded_;  // the converter's planes once a picture is loaded
  std::int64_t pts_ = 0;
};

}  // namespace zenc
