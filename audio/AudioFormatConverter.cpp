/*
 * Converts packets in three ways: input already in the output format is copied, input at the
 * output rate is converted frame by frame, and other rates are interpolated between neighbouring
 * frames. Frame and Sample turn raw bytes into a float pair, Put turns the pair into output bytes.
 * The resampling path keeps position_ and previous_ between calls, so one converter must serve one
 * stream, with its packets in order.
 */
#include "audio/AudioFormatConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Zephorama::GAMESERVER {
namespace {

// About one over the square root of two: an added channel comes in at half its power.
constexpr float kSideGain = 0.7071f;

std::int16_t ToS16(float value) {
  // Mixed channels can add up to more than 1.0, so the clamp is needed before the cast; 1.5 gives
  // 32767 and not a wrapped value.
  const float scaled = std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

}  // namespace

AudioFormatConverter::AudioFormatConverter(const platform::AudioStreamFormat& input)
    : input_(input),
      pass_through_(input.sample == platform::AudioSampleType::kS16 && input.channels == 2 &&
                    input.rate == kOutputRate),
      step_(input.rate == 0 ? 1.0 : static_cast<double>(input.rate) / kOutputRate) {}

float AudioFormatConverter::Sample(const std::uint8_t* at) const {
  switch (input_.sample) {
    case platform::AudioSampleType::kU8: return (static_cast<int>(at[0]) - 128) / 128.0f;
    case platform::AudioSampleType::kS16: {
      const auto value = static_cast<std::int16_t>(at[0] | (at[1] << 8));
      return value / 32768.0f;
    }
    case platform::AudioSampleType::kS24: {
      std::int32_t value = at[0] | (at[1] << 8) | (at[2] << 16);
      // Extends the sign of the 24-bit value: FF FF FF reads as 0xFFFFFF and becomes -1.
      if ((value & 0x800000) != 0) value -= 0x1000000;
      return static_cast<float>(value) / 8388608.0f;
    }
    case platform::AudioSampleType::kS32: {
      std::int32_t value = 0;
      std::memcpy(&value, at, 4);
      return static_cast<float>(static_cast<double>(value) / 2147483648.0);
    }
    case platform::AudioSampleType::kFloat32: {
      float value = 0;
      std::memcpy(&value, at, 4);
      // A NaN or infinity becomes silence; a NaN would pass through the clamp in ToS16 and have no
      // valid integer value.
      return std::isfinite(value) ? value : 0.0f;
    }
  }
  return 0;
}

AudioFormatConverter::Stereo AudioFormatConverter::Frame(const std::uint8_t* data, std::size_t index) const {
  // Null data gives a silent frame, so the paths below need no silence case of their own.
  if (data == nullptr || input_.channels == 0) return {};
  const std::uint32_t width = input_.BytesPerSample();
  const std::uint8_t* frame = data + index * input_.BlockAlign();
  if (input_.channels == 1) {
    const float mono = Sample(frame);
    return {mono, mono};
  }
  Stereo out{Sample(frame), Sample(frame + width)};
  // FC goes to both sides, back and side channels to theirs, LFE is left out.
  for (std::uint32_t channel = 2; channel < std::min<std::uint32_t>(input_.channels, 8); ++channel) {
    const float value = Sample(frame + channel * width) * kSideGain;
    switch (channel) {
      case 2: out.left += value; out.right += value; break;
      case 4: case 6: out.left += value; break;
      case 5: case 7: out.right += value; break;
      default: break;
    }
  }
  return out;
}

void AudioFormatConverter::Put(const Stereo& frame, std::vector<std::uint8_t>& out) {
  const std::int16_t left = ToS16(frame.left);
  const std::int16_t right = ToS16(frame.right);
  // Low byte first, left before right: a left value of 0x1234 is written as 34 12.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(left & 0xff), static_cast<std::uint8_t>((left >> 8) & 0xff),
                                 static_cast<std::uint8_t>(right & 0xff),
                                 static_cast<std::uint8_t>((right >> 8) & 0xff)};
  out.insert(out.end(), bytes, bytes + 4);
}

void AudioFormatConverter::Convert(const std::uint8_t* data, std::size_t frames, std::vector<std::uint8_t>& out) {
  if (frames == 0) return;
  if (pass_through_) {
    if (data == nullptr) {
      out.resize(out.size() + frames * kOutputBlockAlign, 0);
    } else {
      out.insert(out.end(), data, data + frames * kOutputBlockAlign);
    }
    return;
  }
  if (input_.rate == kOutputRate) {
    for (std::size_t i = 0; i < frames; ++i) Put(Frame(data, i), out);
    return;
  }
  const double last = static_cast<double>(frames) - 1;
  // Stops short of the last frame, because each output frame also needs the one after it. At 24000
  // Hz the step is 0.5: a packet of 4 frames gives outputs at 0 to 2.5, and position_ stops at 3.
  while (position_ < last) {
    const double floor = std::floor(position_);
    const auto index = static_cast<std::ptrdiff_t>(floor);
    const float fraction = static_cast<float>(position_ - floor);
    // Index -1 is the last frame of the packet before, so interpolation runs across the packet
    // border without a gap.
    const Stereo a = index < 0 ? previous_ : Frame(data, static_cast<std::size_t>(index));
    const Stereo b = Frame(data, static_cast<std::size_t>(index + 1));
    Put({a.left + (b.left - a.left) * fraction, a.right + (b.right - a.right) * fraction}, out);
    position_ += step_;
  }
  // Makes the position relative to the next packet: 3 - 4 = -1, which is previous_. It can't fall
  // below -1, since the loop ends at frames - 1 or later.
  position_ -= static_cast<double>(frames);
  previous_ = Frame(data, frames - 1);
}

}  // namespace Zephorama::GAMESERVER
