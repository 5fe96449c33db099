// The scaling routine: whole source over the output rectangle with linear
// filtering as a GPU samples (texel centres, wrap addressing), compared with
// a floating-point reference and with cases whose result is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/media/cpu_texture.h"
#include "platform/media/texture_stretch.h"

namespace {

namespace zp = Zephorama::platform;

using Pixels = std::vector<std::uint8_t>;

// Fills source textures from a function of position and channel, stretches them and compares the
// copied-out bytes with a model. Smooth patterns are held to the floating-point model within a
// tolerance, noise to the integer model without any, and the remaining drawing cases use patterns
// whose result can be worked out by hand. Both models compute one channel of one output pixel from
// the source bytes alone, so a mismatch points to a single position.
std::shared_ptr<zp::CpuTexture> Texture(std::uint32_t w, std::uint32_t h,
                                        std::uint8_t (*channel)(std::uint32_t x, std::uint32_t y, int c)) {
  auto texture = zp::CpuTexture::Create({w, h});
  texture->Write([&](std::uint8_t* p, std::size_t row) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) p[y * row + x * 4 + c] = channel(x, y, c);
      }
    }
  });
  return texture;
}

Pixels Read(const zp::CpuTexture& texture) {
  Pixels out;
  // Copies whole rows of the stride the texture reports. The tests index the result with width * 4
  // bytes per row, so they hold only while rows carry no padding.
  texture.Read([&](const std::uint8_t* p, std::size_t row) { out.assign(p, p + row * texture.Desc().height); });
  return out;
}

// A smooth pattern, different in every channel.
std::uint8_t Gradient(std::uint32_t x, std::uint32_t y, int c) {
  switch (c) {
    // The factors keep the pattern within a byte for the sizes used: at x = 8 this gives 220. From
    // x = 10 it would wrap (270) and the pattern would no longer be smooth; the next channel does
    // so from y = 9.
    case 0: return static_cast<std::uint8_t>(20 + 25 * x);
    case 1: return static_cast<std::uint8_t>(10 + 30 * y);
    case 2: return static_cast<std::uint8_t>(100 + 10 * x + 5 * y);
    default: return 255;
  }
}

// What a GPU's linear sampler with wrap addressing gives at output pixel (x, y).
double Reference(const Pixels& src, std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h,
                 std::uint32_t x, std::uint32_t y, int c) {
  // Maps the centre of an output pixel into source texels. Enlarging 8 to 13, x = 0 gives about
  // -0.19: the left texel is -1, which wraps to 7, and texel 0 gets a weight of about 0.81.
  const double sx = (x + 0.5) * sw / w - 0.5;
  const double sy = (y + 0.5) * sh / h - 0.5;
  const double fx = sx - std::floor(sx);
  const double fy = sy - std::floor(sy);
  // The remainder of a negative number is negative in C++, so n is added before the second one:
  // for n = 8, -1 becomes 7 and 8 becomes 0.
  const auto wrap = [](long v, long n) { return static_cast<std::uint32_t>(((v % n) + n) % n); };
  const long x0 = static_cast<long>(std::floor(sx));
  const long y0 = static_cast<long>(std::floor(sy));
  const auto at = [&](long px, long py) {
    return static_cast<double>(src[(wrap(py, sh) * sw + wrap(px, sw)) * 4 + c]);
  };
  const double top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
  const double bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

struct StretchCase {
  std::uint32_t source_w, source_h, target_w, target_h;
};

class StretchAgainstReference : public ::testing::TestWithParam<StretchCase> {};

TEST_P(StretchAgainstReference, EveryPixelWithinTwoLevels) {
  const StretchCase k = GetParam();
  auto source = Texture(k.source_w, k.source_h, &Gradient);
  auto target = zp::CpuTexture::Create({k.target_w, k.target_h});
  // A zero output size stands for the whole target; the loops below check every pixel of it.
  ASSERT_EQ(zp::StretchTexture(*source, *target, 0, 0), zp::StretchResult::kDrawn);
  const Pixels src = Read(*source);
  const Pixels out = Read(*target);
  for (std::uint32_t y = 0; y < k.target_h; ++y) {
    for (std::uint32_t x = 0; x < k.target_w; ++x) {
      for (int c = 0; c < 4; ++c) {
        // The expected value keeps its fraction while the drawn byte is rounded, so equality
        // cannot be asked for here.
        const double expected = Reference(src, k.source_w, k.source_h, k.target_w, k.target_h, x, y, c);
        ASSERT_NEAR(out[(y * k.target_w + x) * 4 + c], expected, 2.0) << "at " << x << "," << y << " channel " << c;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StretchAgainstReference,
                         ::testing::Values(StretchCase{8, 6, 8, 6},     // one to one
                                           StretchCase{8, 6, 5, 4},     // shrink
                                           StretchCase{8, 6, 13, 9},    // enlarge: edges wrap
                                           StretchCase{9, 7, 6, 12}));  // shrink one way, enlarge the other

// The filter's exact integer arithmetic: 8-bit weights at texel centres,
// the two source rows blended and rounded first, then the two columns.
std::uint8_t ExactFilter(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh, std::uint32_t w,
                         std::uint32_t h, std::uint32_t x, std::uint32_t y, int c) {
  // The two source indices along one axis, already wrapped, and the share of the second in 256ths,
  // from 0 to 255.
  struct Tap {
    std::uint32_t first, second, weight;
  };
  const auto tap = [](std::uint32_t i, std::uint32_t count, std::uint32_t size) {
    // The ratio is formed before the multiplication. Another order can differ in the last bit and
    // tip a weight that lies on a rounding boundary, which the exact comparison would notice.
    const double position = (i + 0.5) * (static_cast<double>(size) / count) - 0.5;
    const double floor_position = std::floor(position);
    auto weight = static_cast<std::uint32_t>(std::lround((position - floor_position) * 256));
    auto first = static_cast<long>(floor_position);
    // A fraction just below one rounds to 256, which means the next texel alone. Position 2.999
    // gives 256 and so becomes texel 3 with weight 0. This comes before the wrap, so a step past
    // the last texel still lands on 0.
    if (weight == 256) {
      weight = 0;
      ++first;
    }
    const auto wrap = [size](long v) { return static_cast<std::uint32_t>(((v % long(size)) + long(size)) % long(size)); };
    return Tap{wrap(first), wrap(first + 1), weight};
  };
  const Tap tx = tap(x, w, sw), ty = tap(y, h, sh);
  const auto vertical = [&](std::uint32_t column) {
    const unsigned a = src[(ty.first * sw + column) * 4 + c];
    const unsigned b = src[(ty.second * sw + column) * 4 + c];
    // Adding 128 before the shift rounds to nearest: 10 and 21 at weight 128 give 4096 >> 8 = 16.
    // With weight 0 the formula would also give a, so the shortcut changes no result.
    return ty.weight == 0 ? a : (a * (256 - ty.weight) + b * ty.weight + 128) >> 8;
  };
  // The column values are already rounded, so blending columns before rows could give a different
  // byte. The largest sum, 255 * 256 + 128, still shifts down to 255.
  return static_cast<std::uint8_t>((vertical(tx.first) * (256 - tx.weight) + vertical(tx.second) * tx.weight + 128) >> 8);
}

// Noise through every row length around the 8-pixel steps of the fast path:
// each byte equals the exact arithmetic (and so does not depend on the
// processor's features), also when only the source size changes.
TEST(TextureStretchTest, NoiseMatchesTheExactArithmetic) {
  // The target widths 40, 23, 45 and 5 cover whole steps of 8, remainders of 7 and 5, and a row
  // shorter than one step. The fourth case repeats the first one's target with a larger source.
  const StretchCase cases[] = {{64, 36, 40, 24}, {37, 21, 23, 13}, {30, 20, 45, 31}, {96, 54, 40, 24}, {17, 9, 8, 5}};
  for (const StretchCase& k : cases) {
    SCOPED_TRACE(testing::Message() << k.source_w << "x" << k.source_h << " to " << k.target_w << "x" << k.target_h);
    auto source = zp::CpuTexture::Create({k.source_w, k.source_h});
    source->Write([&](std::uint8_t* p, std::size_t row) {
      // The seed comes from the case's sizes, so each run sees the same noise and a failure can be
      // repeated.
      std::uint32_t seed = k.source_w * 131 + k.target_w;
      for (std::size_t i = 0; i < row * k.source_h; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        p[i] = static_cast<std::uint8_t>(seed >> 24);
      }
    });
    auto target = zp::CpuTexture::Create({k.target_w, k.target_h});
    ASSERT_EQ(zp::StretchTexture(*source, *target, 0, 0), zp::StretchResult::kDrawn);
    const Pixels src = Read(*source);
    const Pixels out = Read(*target);
    for (std::uint32_t y = 0; y < k.target_h; ++y) {
      for (std::uint32_t x = 0; x < k.target_w; ++x) {
        for (int c = 0; c < 4; ++c) {
          ASSERT_EQ(out[(y * k.target_w + x) * 4 + c],
                    ExactFilter(src, k.source_w, k.source_h, k.target_w, k.target_h, x, y, c))
              << "at " << x << "," << y << " channel " << c;
        }
      }
    }
  }
}

TEST(TextureStretchTest, HalvingAveragesEachBlockExactly) {
  // A checkerboard of 0 and 200: every 2x2 block averages to 100.
  auto source = Texture(16, 8, [](std::uint32_t x, std::uint32_t y, int c) -> std::uint8_t {
    // Halving puts each sample midway between two texels on both axes, weight 128. A column of 0
    // and 200 gives (200 * 128 + 128) >> 8 = 100, and two columns of 100 stay 100. Alpha is
    // constant and remains 255.
    return c == 3 ? 255 : ((x + y) % 2 == 0 ? 0 : 200);
  });
  auto target = zp::CpuTexture::Create({8, 4});
  ASSERT_EQ(zp::StretchTexture(*source, *target, 0, 0), zp::StretchResult::kDrawn);
  const Pixels out = Read(*target);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i % 4 == 3 ? 255 : 100) << "byte " << i;
}

TEST(TextureStretchTest, OutputRectangleLeavesTheRestOfTheTarget) {
  auto source = Texture(4, 4, [](std::uint32_t, std::uint32_t, int) -> std::uint8_t { return 50; });
  auto target = Texture(10, 8, [](std::uint32_t, std::uint32_t, int) -> std::uint8_t { return 7; });
  // The 4x4 source is enlarged to 6x4 at the target's origin. Both textures are uniform, so
  // filtering and wrapping cannot alter the 50, and a 7 marks a pixel that was not drawn.
  ASSERT_EQ(zp::StretchTexture(*source, *target, 6, 4), zp::StretchResult::kDrawn);
  const Pixels out = Read(*target);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      const int expected = (x < 6 && y < 4) ? 50 : 7;
      ASSERT_EQ(out[(y * 10 + x) * 4], expected) << x << "," << y;
    }
  }
}

TEST(TextureStretchTest, RefusesToDrawATextureIntoItself) {
  auto texture = zp::CpuTexture::Create({4, 4});
  // The view is a separate object over the same pixels, so comparing the addresses of the two
  // texture objects would not detect the overlap.
  auto view = texture->OpenView();
  EXPECT_EQ(zp::StretchTexture(*texture, *view, 0, 0), zp::StretchResult::kSameStorage);
}

}  // namespace
