#pragma once
// Turns captured PCM of any mix format (8/16/24/32-bit integer or float,
// one to eight channels, any rate) into 16-bit stereo at 48 kHz, the one
// format the game audio record declares. More than two channels are mixed
// down (wave channel order); other rates are resampled linearly, with the
// position carried from packet to packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/media/audio_endpoints.h"

namespace Zephorama::GAMESERVER {

class AudioFormatConverter {
 public:
  static constexpr std::uint32_t kOutputRate = 48000;
  static constexpr std::uint32_t kOutputBlockAlign = 4;

  explicit AudioFormatConverter(const platform::AudioStreamFormat& input);

  // Appends the converted `frames` frames of `data` to `out`; a null `data`
  // stands for silence.
  void Convert(const std::uint8_t* data, std::size_t frames, std::vector<std::uint8_t>& out);

 private:
  struct Stereo {
    float left = 0;
    float right = 0;
  };
  float Sample(const std::uint8_t* at) const;
  Stereo Frame(const std::uint8_t* data, std::size_t index) const;
  static void Put(const Stereo& frame, std::vector<std::uint8_t>& out);

  platform::AudioStreamFormat input_;
  bool pass_through_;
  double step_;
  double position_ = 0;  // of the next output frame, in input frames; -1 is `previous_`
  Stereo previous_;
};

}  // namespace Zephorama::GAMESERVER
