// The encoder channel on the real runtime (libx264 and libx265), decoded
// back with libavcodec: key pictures only where asked, the picture's colours
// in BT.709 limited range, the H.264 trailer, size changes within and beyond
// the maximum, and rate, frame-rate and QP changes while encoding.
#include <gtest/gtest.h>

#include <algorithm>

#include "encoder_channel_fixture.h"
#include "fbcobjectex/av_decoder.h"
#include "protocol_common_old.pb.h"

namespace fbc_test {
namespace {

// Sends a capture with one colour on the left and another on the right through a real encoder
// channel, once as H.264 and once as HEVC, and checks what a decoder makes of the result. Frame()
// returns 1 when a frame was encoded and 0 when it was skipped, and the collector keeps the
// delivered ones. Each test decodes them together at its end, so picture numbers count delivered
// frames and not calls.
struct Yuv {
  double y, u, v;
};

// BT.709, limited range.
Yuv Expected(Bgr c) {
  // White gives luma 1, hence Y 16 + 219 = 235 with both chroma values at 128. Pure blue gives
  // luma 0.0722, hence Y about 31.8, Cb 128 + 224 * 0.9278 / 1.8556 = 240 and Cr about 117.7.
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return Yuv{16 + 219 * luma, 128 + 224 * (b - luma) / 1.8556, 128 + 224 * (r - luma) / 1.5748};
}

void ExpectColour(const DecodedPicture& p, int x, int y, Bgr colour) {
  const Yuv e = Expected(colour);
  // Lossy coding and rounding shift the values a little, so a match within 8 steps is accepted.
  constexpr double kTolerance = 8;
  EXPECT_NEAR(p.Y(x, y), e.y, kTolerance) << "Y at " << x << "," << y;
  EXPECT_NEAR(p.U(x, y), e.u, kTolerance) << "Cb at " << x << "," << y;
  EXPECT_NEAR(p.V(x, y), e.v, kTolerance) << "Cr at " << x << "," << y;
}

bool EndsWithTrailer(const std::vector<std::uint8_t>& bytes) {
  const auto& t = zg::CDesktopMutilpleEncoderObject::kH264Trailer;
  // The size test comes first because stepping back past the start of a shorter frame would be
  // invalid. Being strict, it also rejects a frame that holds nothing but the trailer.
  return bytes.size() > sizeof(t) && std::equal(std::begin(t), std::end(t), bytes.end() - sizeof(t));
}

class CodecChannelTest : public EncoderChannelFixture, public ::testing::WithParamInterface<std::int32_t> {
 protected:
  bool Hevc() const { return GetParam() == zg::kCodecHevc; }
  // Decodes every delivered frame; the decoder must not report an error.
  std::vector<DecodedPicture> DecodeAll() {
    // One decoder takes all frames in order, since a P picture can only be decoded after the
    // pictures it refers to.
    AvDecoder decoder(Hevc());
    for (const auto& frame : collector.Frames()) EXPECT_TRUE(decoder.Decode(frame.bytes));
    EXPECT_EQ(decoder.Errors(), 0);
    return decoder.Pictures();
  }
};

TEST_P(CodecChannelTest, KeyPicturesOnlyWhereAskedAndColoursKept) {
  ASSERT_EQ(Open(ChannelCfg(GetParam(), kGrabWidth, kGrabHeight)), 1);
  constexpr int kFrames = 10;
  constexpr int kForcedAt = 6;
  for (int i = 0; i < kFrames; ++i) {
    // Asked for before the frame is sent, so picture 6 itself becomes the key picture and not the
    // one after it.
    if (i == kForcedAt) channel->ForceIFrame();
    ASSERT_EQ(Frame(), 1) << "frame " << i;
  }
  const auto frames = collector.Frames();
  const auto pictures = DecodeAll();
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const bool key = i == 0 || i == kForcedAt;
    EXPECT_EQ(pictures[i].key, key) << "picture " << i;
    EXPECT_EQ(frames[i].info.frame_type, key ? zg::kFrameTypeKey : zg::kFrameTypeP) << "frame " << i;
    EXPECT_EQ(frames[i].info.sps_length, 0u) << "frame " << i;  // the parameter sets stay in the frame
    EXPECT_EQ(EndsWithTrailer(frames[i].bytes), !Hevc()) << "frame " << i;
    EXPECT_EQ(frames[i].info.width, kGrabWidth);
  }
  // Sampled at a quarter and three quarters of the width, well away from the edge between the two
  // colours.
  ExpectColour(pictures.back(), kGrabWidth / 4, kGrabHeight / 2, kLeft);
  ExpectColour(pictures.back(), kGrabWidth * 3 / 4, kGrabHeight / 2, kRight);
}

TEST_P(CodecChannelTest, SizeChangeWithinMaximumAfterThreeSkippedFrames) {
  auto cfg = ChannelCfg(GetParam(), 64, 48);
  // The maximum is set to the later size at opening, which lets the change to 128x96 stay within
  // it.
  cfg.maxWidth = 128;
  cfg.maxHeight = 96;
  ASSERT_EQ(Open(cfg), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(), 1);
  ASSERT_EQ(channel->ModifyEncSize(128, 96), 1);
  for (int i = 0; i < zg::CDesktopMutilpleEncoderObject::kFramesSkippedAfterResize; ++i) {
    EXPECT_EQ(Frame(), 0) << "skipped frame " << i;
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(), 1);
  const auto pictures = DecodeAll();
  // Three frames before the change and three after the skipped ones make six, so picture 3 is the
  // first at the new size and has to be a key picture.
  ASSERT_EQ(pictures.size(), 6u);
  EXPECT_EQ(pictures[2].width, 64);
  EXPECT_EQ(pictures[3].width, 128);
  EXPECT_EQ(pictures[3].height, 96);
  EXPECT_TRUE(pictures[3].key);
  EXPECT_FALSE(pictures[4].key);
  // The capture is stretched into the smaller encode size, then shown whole at the larger one.
  ExpectColour(pictures[2], 16, 24, kLeft);
  ExpectColour(pictures[2], 48, 24, kRight);
  ExpectColour(pictures[5], 32, 48, kLeft);
  ExpectColour(pictures[5], 96, 48, kRight);
}

TEST_P(CodecChannelTest, SizeBeyondMaximumRecreatesTheSession) {
  ASSERT_EQ(Open(ChannelCfg(GetParam(), 64, 48)), 1);
  ASSERT_EQ(Frame(), 1);
  ASSERT_EQ(channel->ModifyEncSize(96, 64), 1);
  // Skipping is the same as for a change within the maximum, so one picture before and two after
  // give three in all.
  for (int i = 0; i < zg::CDesktopMutilpleEncoderObject::kFramesSkippedAfterResize; ++i) EXPECT_EQ(Frame(), 0);
  ASSERT_EQ(Frame(), 1);
  ASSERT_EQ(Frame(), 1);
  const auto pictures = DecodeAll();
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pictures[1].width, 96);
  EXPECT_EQ(pictures[1].height, 64);
  EXPECT_TRUE(pictures[1].key);
  ExpectColour(pictures[2], 24, 32, kLeft);
}

TEST_P(CodecChannelTest, RateFrameRateAndQpChangesWhileEncoding) {
  ASSERT_EQ(Open(ChannelCfg(GetParam(), 64, 48)), 1);
  NUX::PROTOCOLS::EncoderQP min_qp;
  min_qp.set_qp_intra(20);
  min_qp.set_qp_inter_p(22);
  NUX::PROTOCOLS::EncoderQP max_qp;
  max_qp.set_qp_intra(38);
  max_qp.set_qp_inter_p(40);
  for (int i = 0; i < 12; ++i) {
    // The changes fall on frames 3, 6 and 9, leaving three frames to be coded under each setting
    // before the next one.
    if (i == 3) {
      EXPECT_EQ(channel->ModifyBitRate(300, 400), 1);
    }
    if (i == 6) {
      EXPECT_EQ(channel->ModifyFPS(60), 1);
    }
    if (i == 9) {
      EXPECT_EQ(channel->ModifyQP(&min_qp, &max_qp), 1);
    }
    // Unlike a size change, none of these changes may cost a frame, so twelve calls must give
    // twelve pictures.
    ASSERT_EQ(Frame(), 1) << "frame " << i;
  }
  EXPECT_EQ(channel->GetFps(), 60);
  const auto pictures = DecodeAll();
  ASSERT_EQ(pictures.size(), 12u);
  // Bit rates change in place (a new frame rate or QP range reopens the codec).
  for (int i = 1; i < 6; ++i) EXPECT_FALSE(pictures[i].key) << "picture " << i;
  ExpectColour(pictures.back(), 16, 24, kLeft);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecChannelTest, ::testing::Values(zg::kCodecH264, zg::kCodecHevc),
                         [](const auto& info) { return info.param == zg::kCodecH264 ? "H264" : "Hevc"; });

}  // namespace
}  // namespace fbc_test
