// The encoder channel holds the order's bit rate on a detailed picture: at
// 720p60 with the order of a real stream (4000 kbit/s, at most 6000, QP 20
// to 40), libx264 and libx265 with the channel's own parameters keep every
// second of output within the maximum when colour noise covers half or all
// of the picture. The encoder holds it itself (the guard on the output
// never skips a frame), and the order's QP ceiling is logged once as having
// given way. (Each case encodes two seconds of 720p noise, which takes x265
// about 5 s on an idle machine: a second of frames is the unit measured.)
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <tuple>

#include "encoder_channel_fixture.h"
#include "support/noise_picture.h"
#include "support/runtime_log_capture.h"

namespace fbc_test {
namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr int kFps = 60;
constexpr int kSeconds = 2;
constexpr std::int32_t kBitrateKbps = 4000;
constexpr std::int32_t kMaxBitrateKbps = 6000;

// Codec, and the share of the picture's width under noise in percent.
class NoisyPictureRateTest : public EncoderChannelFixture,
                             public ::testing::WithParamInterface<std::tuple<std::int32_t, int>> {
 protected:
  void SetUp() override {
    EncoderChannelFixture::SetUp();
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    // A 720p capture: noise on the left, the fixture's two colours beside it.
    zp::SharedTextureTable::Instance().Close(grab.shared_handles[0]);
    grab_texture = TwoColourTexture(kWidth, kHeight, kLeft, kRight);
    grab.shared_handles[0] = zp::SharedTextureTable::Instance().Share(*grab_texture);
    grab.width = kWidth;
    grab.height = kHeight;
  }

  void PaintNoise() {
    const auto noise_width = kWidth * static_cast<std::uint32_t>(std::get<1>(GetParam())) / 100;
    grab_texture->Write([&](std::uint8_t* p, std::size_t row) { noise_.Paint(p, row, 0, noise_width, kHeight); });
  }

  zeb_test::NoisePainter noise_;
};

TEST_P(NoisyPictureRateTest, EverySecondStaysWithinTheMaximumRate) {
  auto cfg = ChannelCfg(std::get<0>(GetParam()), kWidth, kHeight);
  cfg.fps = kFps;
  cfg.bitrateKbps = kBitrateKbps;
  cfg.maxBitrateKbps = kMaxBitrateKbps;
  cfg.minQP = {20, 20, 20};
  cfg.maxQP = {40, 40, 40};
  zeb_test::RuntimeLogDelta log;
  ASSERT_EQ(Open(cfg), 1);
  std::vector<std::uint32_t> sizes;
  for (int i = 0; i < kSeconds * kFps; ++i) {
    PaintNoise();
    ASSERT_EQ(Frame(), 1) << "frame " << i << " was not encoded";
    sizes.push_back(collector.Frames().back().info.size);
  }
  std::uint64_t largest_second = 0;
  for (std::size_t start = 0; start + kFps <= sizes.size(); ++start) {
    const std::uint64_t bits = 8 * std::accumulate(sizes.begin() + start, sizes.begin() + start + kFps, std::uint64_t{0});
    largest_second = std::max(largest_second, bits);
  }
  EXPECT_LE(largest_second, std::uint64_t{kMaxBitrateKbps} * 1000) << "the largest second in kbit";
  // The picture is worth the rate: the codec does not starve it.
  EXPECT_GE(largest_second, std::uint64_t{kBitrateKbps} * 1000 / 2) << "the largest second in kbit";
  EXPECT_EQ(log.Of("above the order's maxQP 40: the ceiling gives way to the rate control"), 1u);
  EXPECT_EQ(log.Of("frames skipped"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, NoisyPictureRateTest,
                         ::testing::Combine(::testing::Values(zg::kCodecH264, zg::kCodecHevc),
                                            ::testing::Values(50, 100)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == zg::kCodecH264 ? "H264" : "Hevc") +
                                  (std::get<1>(info.param) == 100 ? "WholeNoise" : "HalfNoise");
                         });

}  // namespace
}  // namespace fbc_test
