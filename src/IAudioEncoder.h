#pragma once
// An encoder of captured game audio.
#include <cstdint>

namespace Zephorama::GAMESERVER {

struct AudioEncoderSettings {
  std::uint32_t bit_rate = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

class IAudioEncoder {
 public:
  explicit IAudioEncoder(const AudioEncoderSettings& settings) : settings_(settings) {}
  virtual ~IAudioEncoder() = default;

  // False when `frame_size` is missing.
  virtual bool GetFrameSize(std::uint32_t* frame_size) = 0;
  // `output_length` holds the output buffer's capacity on entry and the
  // encoded length on success; false when the result would not fit.
  virtual bool Encode(const std::uint8_t* input, std::uint32_t input_length, std::uint8_t* output,
                      std::uint32_t* output_length) = 0;

 protected:
  AudioEncoderSettings settings_;
  std::int32_t state_ = 0;
};

}  // namespace Zephorama::GAMESERVER
