#pragma once
// The pass-through audio encoder: the players receive the captured PCM.
#include "src/IAudioEncoder.h"

namespace Zephorama::GAMESERVER {

class CRawAudio : public IAudioEncoder {
 public:
  static constexpr std::uint32_t kFrameSize = 1920;  // 10 ms of 48 kHz stereo 16-bit

  CRawAudio() : IAudioEncoder(AudioEncoderSettings{}) {}

  bool GetFrameSize(std::uint32_t* frame_size) override;
  bool Encode(const std::uint8_t* input, std::uint32_t input_length, std::uint8_t* output,
              std::uint32_t* output_length) override;
};

}  // namespace Zephorama::GAMESERVER
