#pragma once
// Test signals: sine tones in the sample types of the endpoint layer, and a
// frequency estimate by zero crossings.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/media/audio_endpoints.h"

namespace zeb_test {

// `frames` frames of a sine of `hz` at `amplitude` (0..1) in the channels
// whose bit is set in `channel_mask`, the others silent.
inline std::vector<std::uint8_t> Tone(const Zephorama::platform::AudioStreamFormat& format, double hz,
                                      std::size_t frames, double amplitude = 0.5, std::uint32_t channel_mask = ~0u,
                                      std::size_t first_frame = 0) {
  using Zephorama::platform::AudioSampleType;
  std::vector<std::uint8_t> out;
  const std::uint32_t width = format.BytesPerSample();
  out.reserve(frames * format.BlockAlign());
  for (std::size_t i = 0; i < frames; ++i) {
    const double value = amplitude * std::sin(2 * M_PI * hz * static_cast<double>(first_frame + i) / format.rate);
    for (std::uint32_t channel = 0; channel < format.channels; ++channel) {
      const double v = (channel_mask >> channel) & 1 ? value : 0.0;
      std::uint8_t bytes[4] = {};
      switch (format.sample) {
        case AudioSampleType::kU8: bytes[0] = static_cast<std::uint8_t>(std::lround(v * 127) + 128); break;
        case AudioSampleType::kS16: {
          const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
          std::memcpy(bytes, &s, 2);
          break;
        }
        case AudioSampleType::kS24: {
          const auto s = static_cast<std::int32_t>(std::lround(v * 8388607));
          std::memcpy(bytes, &s, 3);
          break;
        }
        case AudioSampleType::kS32: {
          const auto s = static_cast<std::int32_t>(std::llround(v * 2147483647.0));
          std::memcpy(bytes, &s, 4);
          break;
        }
        case AudioSampleType::kFloat32: {
          const auto f = static_cast<float>(v);
          std::memcpy(bytes, &f, 4);
          break;
        }
      }
      out.insert(out.end(), bytes, bytes + width);
    }
  }
  return out;
}

// One channel of interleaved 16-bit stereo.
inline std::vector<std::int16_t> Channel(const std::vector<std::uint8_t>& stereo, int channel) {
  std::vector<std::int16_t> out(stereo.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], &stereo[i * 4 + channel * 2], 2);
  return out;
}

inline double Peak(const std::vector<std::int16_t>& samples) {
  double peak = 0;
  for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<double>(s)) / 32768.0);
  return peak;
}

// Frequency from rising zero crossings between the first and the last one.
inline double ZeroCrossingHz(const std::vector<std::int16_t>& samples, double rate) {
  std::size_t first = 0;
  std::size_t last = 0;
  int count = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0;
  return (count - 1) * rate / static_cast<double>(last - first);
}

}  // namespace zeb_test
