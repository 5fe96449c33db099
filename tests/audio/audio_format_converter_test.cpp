/*
 * Checks AudioFormatConverter by feeding it generated sine tones and measuring the output's
 * length, pitch and peak level on each side. A parameterised test runs one second of sound through
 * each listed input format in uneven packets; the single tests cover the six-channel mix, clipping
 * and null data. Convert appends to the caller's vector, so the output of successive packets
 * collects there until it is measured.
 */
#include "audio/AudioFormatConverter.h"

#include <gtest/gtest.h>

#include "audio/pcm_signals.h"

namespace Zephorama::GAMESERVER {
namespace {

using platform::AudioSampleType;
using platform::AudioStreamFormat;

// name becomes the suffix of the generated test name, so it may hold only letters, digits and
// underscores and must be unique in the list.
struct ConversionCase {
  const char* name;
  AudioStreamFormat input;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class ConverterFormats : public ::testing::TestWithParam<ConversionCase> {};

// Every mix format comes out as 16-bit stereo 48 kHz with the tone's pitch,
// level and length kept, also when fed in packets of odd sizes.
TEST_P(ConverterFormats, KeepsToneAndDuration) {
  const AudioStreamFormat input = GetParam().input;
  AudioFormatConverter converter(input);
  std::vector<std::uint8_t> out;
  const std::size_t total = input.rate;  // one second
  // A round is 2441 frames; its 1- and 7-frame packets show whether state carries over between
  // calls. For 48000 frames, 19 rounds and three more packets leave 699, and min cuts the 1000 to
  // that.
  const std::size_t sizes[] = {441, 480, 1, 1000, 7, 512};
  std::size_t done = 0;
  for (std::size_t turn = 0; done < total; ++turn) {
    const std::size_t packet = std::min(sizes[turn % 6], total - done);
    // Passing done as the first frame keeps the sine's phase running across packets; restarting it
    // would disturb the measured pitch. The mask gives sound to channel 0 only.
    const auto bytes = zeb_test::Tone(input, 1000, packet, 0.5, 0b01, done);
    converter.Convert(bytes.data(), packet, out);
    done += packet;
  }
  const double frames = static_cast<double>(out.size()) / 4;
  EXPECT_NEAR(frames, 48000, 4) << "at most a few frames wait for the next packet";
  const auto left = zeb_test::Channel(out, 0);
  EXPECT_NEAR(zeb_test::ZeroCrossingHz(left, 48000), 1000, 5);
  EXPECT_NEAR(zeb_test::Peak(left), 0.5, 0.02);
  const double right_peak = zeb_test::Peak(zeb_test::Channel(out, 1));
  if (input.channels == 1) {
    EXPECT_NEAR(right_peak, 0.5, 0.02) << "mono plays on both sides";
  } else {
    EXPECT_LT(right_peak, 0.001) << "the front-left channel stays on the left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    MixFormats, ConverterFormats,
    ::testing::Values(ConversionCase{"s16_stereo_48k", {AudioSampleType::kS16, 2, 48000}},
                      ConversionCase{"s16_stereo_44k1", {AudioSampleType::kS16, 2, 44100}},
                      ConversionCase{"float_6ch_48k", {AudioSampleType::kFloat32, 6, 48000}},
                      ConversionCase{"float_6ch_44k1", {AudioSampleType::kFloat32, 6, 44100}},
                      ConversionCase{"s24_stereo_96k", {AudioSampleType::kS24, 2, 96000}},
                      ConversionCase{"s32_stereo_48k", {AudioSampleType::kS32, 2, 48000}},
                      ConversionCase{"u8_mono_16k", {AudioSampleType::kU8, 1, 16000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioFormatConverter, SixChannelsMixCentreAndRearIntoTheirSides) {
  const AudioStreamFormat input{AudioSampleType::kFloat32, 6, 48000};
  AudioFormatConverter converter(input);
  std::vector<std::uint8_t> out;
  // Only the right rear channel (index 5) and the LFE (index 3) carry sound.
  const auto bytes = zeb_test::Tone(input, 1000, 4800, 0.5, (1u << 5) | (1u << 3));
  converter.Convert(bytes.data(), 4800, out);
  EXPECT_LT(zeb_test::Peak(zeb_test::Channel(out, 0)), 0.001);
  // The rear channel enters its side at 1/sqrt(2), so 0.5 comes out as about 0.354. The LFE plays
  // the same tone, so a share of it would show in these peaks.
  EXPECT_NEAR(zeb_test::Peak(zeb_test::Channel(out, 1)), 0.5 * 0.7071, 0.02);
}

TEST(AudioFormatConverter, LoudMixIsClippedNotWrapped) {
  const AudioStreamFormat input{AudioSampleType::kFloat32, 6, 48000};
  AudioFormatConverter converter(input);
  std::vector<std::uint8_t> out;
  const auto bytes = zeb_test::Tone(input, 1000, 4800, 1.0);  // every channel at full scale
  converter.Convert(bytes.data(), 4800, out);
  const auto left = zeb_test::Channel(out, 0);
  EXPECT_EQ(*std::max_element(left.begin(), left.end()), 32767);
  EXPECT_EQ(*std::min_element(left.begin(), left.end()), -32767);
  // Wrapped samples would flip sign near the crests and add zero crossings, so the pitch check
  // catches wrapping too.
  EXPECT_NEAR(zeb_test::ZeroCrossingHz(left, 48000), 1000, 5);
}

TEST(AudioFormatConverter, NullDataIsSilenceOfTheConvertedLength) {
  for (const AudioStreamFormat& input : {AudioStreamFormat{AudioSampleType::kS16, 2, 48000},
                                         AudioStreamFormat{AudioSampleType::kFloat32, 2, 44100}}) {
    AudioFormatConverter converter(input);
    std::vector<std::uint8_t> out;
    converter.Convert(nullptr, input.rate / 100, out);
    // Both inputs last 10 ms, 480 or 441 frames, and give about 480 output frames of 4 bytes; the
    // 8 bytes of tolerance are two frames.
    EXPECT_NEAR(static_cast<double>(out.size()), 1920, 8);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace Zephorama::GAMESERVER
