// The runtime's BGRA to I420 conversion: the AVX2 path gives exactly the
// plain loops' result (row lengths around its 32-pixel steps, every byte
// value), and a whole picture converted in parallel bands matches the row
// pairs converted one by one.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libs/encoder_runtime/BgraToI420.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A fixed seed gives the same bytes on each run, so a failing width can be reproduced.
Bytes Noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

TEST(BgraToI420Test, FastRowPairEqualsThePlainLoops) {
  for (const std::uint32_t width : {2u, 30u, 32u, 34u, 64u, 94u, 1280u, 1920u}) {
    SCOPED_TRACE(width);
    // Two rows of four-byte pixels make width * 8 bytes; the width also serves as the seed.
    const Bytes rows = Noise(std::size_t{width} * 8, width);
    // The extremes too: black and white blocks saturate the sums.
    Bytes extremes(rows.size());
    // Eight bytes are two pixels, so colours alternate in pairs. At width 32 a row holds 16 pairs
    // and both rows match; at width 30 it holds 15, so black lies above white and the chroma
    // averages mix them.
    for (std::size_t i = 0; i < extremes.size(); ++i) extremes[i] = (i / 8) % 2 == 0 ? 0 : 255;
    for (const Bytes* source : std::vector<const Bytes*>{&rows, &extremes}) {
      // The different fills, 7 and 9, expose an output byte that neither path writes. Two luma
      // rows plus half a row each of U and V make width * 3 bytes.
      Bytes fast(std::size_t{width} * 3, 7);
      Bytes plain(std::size_t{width} * 3, 9);
      const auto convert = [&](Bytes& out, auto function) {
        std::uint8_t* y = out.data();
        function(source->data(), source->data() + width * 4, width, y, y + width, y + 2 * width,
                 y + 2 * width + width / 2);
      };
      convert(fast, &zenc::BgraToI420::ConvertRowPair);
      convert(plain, &zenc::BgraToI420::ConvertRowPairPlain);
      EXPECT_EQ(fast, plain);
    }
  }
}

TEST(BgraToI420Test, WholePictureMatchesRowPairsAndReadsOnlyTheTopLeft) {
  constexpr std::uint32_t kWidth = 200, kHeight = 38, kRowPixels = 256;
  // Each row carries 56 noise pixels beyond the picture width, and two more rows follow the
  // picture, so a wrong stride or extent changes the result.
  const Bytes picture = Noise(std::size_t{kRowPixels} * 4 * (kHeight + 2), 5);
  zenc::BgraToI420 converter;
  zenc::I420View view;
  ASSERT_TRUE(converter.Convert(picture.data(), kRowPixels * 4, kWidth, kHeight, view));
  // The comparisons below step through the planes by these widths, so padded strides must stop the
  // test here.
  ASSERT_EQ(view.strides[0], static_cast<int>(kWidth));
  ASSERT_EQ(view.strides[1], static_cast<int>(kWidth / 2));
  for (std::uint32_t row = 0; row < kHeight; row += 2) {
    Bytes y(kWidth * 2), u(kWidth / 2), v(kWidth / 2);
    const std::uint8_t* s0 = picture.data() + std::size_t{row} * kRowPixels * 4;
    zenc::BgraToI420::ConvertRowPairPlain(s0, s0 + kRowPixels * 4, kWidth, y.data(), y.data() + kWidth, u.data(),
                                          v.data());
    ASSERT_EQ(Bytes(view.planes[0] + row * kWidth, view.planes[0] + (row + 2) * kWidth), y) << row;
    // Two luma rows share one chroma row: row 4 compares chroma row 2, bytes 200 to 299.
    ASSERT_EQ(Bytes(view.planes[1] + row / 2 * (kWidth / 2), view.planes[1] + (row / 2 + 1) * (kWidth / 2)), u);
    ASSERT_EQ(Bytes(view.planes[2] + row / 2 * (kWidth / 2), view.planes[2] + (row / 2 + 1) * (kWidth / 2)), v);
  }
  // An odd width and an empty height are both refused, since chroma is halved in each direction.
  EXPECT_FALSE(converter.Convert(picture.data(), kRowPixels * 4, kWidth + 1, kHeight, view));
  EXPECT_FALSE(converter.Convert(picture.data(), kRowPixels * 4, kWidth, 0, view));
}

}  // namespace
