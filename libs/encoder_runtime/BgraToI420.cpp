#include "libs/encoder_runtime/BgraToI420.h"

#include "platform/vector_clones.h"

namespace zenc {

namespace {

// BT.709 limited range in 14-bit fixed point.
constexpr int kShift = 14;
constexpr int Fixed(double v) { return static_cast<int>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5)); }
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1 - kKr - kKb;
constexpr double kLuma = 219.0 / 255;
constexpr double kChroma = 224.0 / 255;
constexpr int kYR = Fixed(kKr * kLuma), kYG = Fixed(kKg * kLuma), kYB = Fixed(kKb * kLuma);
constexpr int kUR = Fixed(-kKr / (2 * (1 - kKb)) * kChroma), kUG = Fixed(-kKg / (2 * (1 - kKb)) * kChroma),
              kUB = Fixed(0.5 * kChroma);
constexpr int kVR = Fixed(0.5 * kChroma), kVG = Fixed(-kKg / (2 * (1 - kKr)) * kChroma),
              kVB = Fixed(-kKb / (2 * (1 - kKr)) * kChroma);
constexpr int kYOffset = (16 << kShift) + (1 << (kShift - 1));
constexpr int kCOffset = (128 << kShift) + (1 << (kShift - 1));

// Plain loops the compiler vectorises; an AVX2 copy is picked at run time
// where the processor has it.
ZEB_VECTOR_CLONES void LumaRow(const std::uint8_t* __restrict s,
                                                                std::uint8_t* __restrict y, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const int b = s[4 * x], g = s[4 * x + 1], r = s[4 * x + 2];
    y[x] = static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + kYOffset) >> kShift);
  }
}

ZEB_VECTOR_CLONES void ChromaRow(const std::uint8_t* __restrict s0,
                                                                  const std::uint8_t* __restrict s1,
                                                                  std::uint8_t* __restrict u,
                                                                  std::uint8_t* __restrict v,
                                                                  std::uint32_t chroma_width) {
  for (std::uint32_t x = 0; x < chroma_width; ++x) {
    const int b = s0[8 * x] + s0[8 * x + 4] + s1[8 * x] + s1[8 * x + 4];
    const int g = s0[8 * x + 1] + s0[8 * x + 5] + s1[8 * x + 1] + s1[8 * x + 5];
    const int r = s0[8 * x + 2] + s0[8 * x + 6] + s1[8 * x + 2] + s1[8 * x + 6];
    u[x] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + 4 * kCOffset) >> (kShift + 2));
    v[x] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + 4 * kCOffset) >> (kShift + 2));
  }
}

}  // namespace

void BgraToI420::ConvertRowPair(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  LumaRow(row0, y0, width);
  LumaRow(row1, y1, width);
  ChromaRow(row0, row1, u, v, width / 2);
}

bool BgraToI420::Convert(const std::uint8_t* bgra, std::size_t row_bytes, std::uint32_t width, std::uint32_t height,
                         I420View& out) {
  if (width % 2 != 0 || height % 2 != 0 || width == 0 || height == 0) return false;
  const std::size_t luma = std::size_t{width} * height;
  if (planes_.size() != luma * 3 / 2) planes_.assign(luma * 3 / 2, 0);
  std::uint8_t* y = planes_.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + luma / 4;
  const std::uint32_t chroma_width = width / 2;
  bands_.Run(height, 2, [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t row = begin; row < end; row += 2) {
      const std::uint8_t* s0 = bgra + row * row_bytes;
      ConvertRowPair(s0, s0 + row_bytes, width, y + std::size_t{row} * width, y + std::size_t{row + 1} * width,
                     u + std::size_t{row / 2} * chroma_width, v + std::size_t{row / 2} * chroma_width);
    }
  });
  out.planes[0] = y;
  out.planes[1] = u;
  out.planes[2] = v;
  out.strides[0] = static_cast<int>(width);
  out.strides[1] = out.strides[2] = static_cast<int>(chroma_width);
  return true;
}

}  // namespace zenc
