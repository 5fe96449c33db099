/*
 * Turns a BGRA picture into planar I420 with integer arithmetic. Convert lays the three planes out
 * in one buffer and hands row pairs to parallel bands; a pair yields two luma rows and one row
 * each of U and V. Within a pair, blocks of 32 pixels go through AVX2 where available, and the
 * plain loops carry on from the pixel where it stopped. Both routes use the same weights, offsets
 * and shifts, so a change to the arithmetic has to be made in both.
 */
#include "libs/encoder_runtime/BgraToI420.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/vector_clones.h"

namespace zenc {

namespace {

// BT.709 limited range in 14-bit fixed point.
constexpr int kShift = 14;
// The cast truncates toward zero, so the half takes the sign of the value to round negative
// weights to nearest as well.
constexpr int Fixed(double v) { return static_cast<int>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5)); }
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1 - kKr - kKb;
constexpr double kLuma = 219.0 / 255;
constexpr double kChroma = 224.0 / 255;
// These come to 2991, 10064 and 1016, together 14071. White gives (255 * 14071 + kYOffset) >> 14 =
// 235, the top of limited-range luma, and black gives 16.
constexpr int kYR = Fixed(kKr * kLuma), kYG = Fixed(kKg * kLuma), kYB = Fixed(kKb * kLuma);
// The U weights (-1649, -5547, 7196) sum to exactly zero, as do the V weights, so any grey lands
// on 128 without a tint. Keep that balance when changing the rounding.
constexpr int kUR = Fixed(-kKr / (2 * (1 - kKb)) * kChroma), kUG = Fixed(-kKg / (2 * (1 - kKb)) * kChroma),
              kUB = Fixed(0.5 * kChroma);
constexpr int kVR = Fixed(0.5 * kChroma), kVG = Fixed(-kKg / (2 * (1 - kKr)) * kChroma),
              kVB = Fixed(-kKb / (2 * (1 - kKr)) * kChroma);
// The second term is half a unit, which makes the later right shift round instead of truncate; it
// also applies to kCOffset.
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

// Adds the four pixels of a 2x2 block first and divides once: two extra shift bits do the
// averaging, so the offset is scaled by 4 too. Four pure blue pixels give U = (1020 * 7196 + 4 *
// kCOffset) >> 16 = 240. The offset also keeps the sum positive for every input.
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

#if defined(__x86_64__)
// The same arithmetic with AVX2, 32 pixels of both rows per step: every
// product and sum is the scalar one (16-bit pixels times 14-bit weights,
// summed in 32 bits), so the result is identical to the plain loops.
// Returns how many pixels of the pair it converted (a multiple of 32).
__attribute__((target("avx2"))) std::uint32_t RowPairAvx2(const std::uint8_t* s0, const std::uint8_t* s1,
                                                           std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1,
                                                           std::uint8_t* u, std::uint8_t* v) {
  const __m256i zero = _mm256_setzero_si256();
  // Weights follow the B, G, R, A byte order in memory; the zero drops alpha.
  const __m256i luma = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i cb = _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m256i cr = _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  const __m256i y_offset = _mm256_set1_epi32(kYOffset);
  const __m256i c_offset = _mm256_set1_epi32(4 * kCOffset);
  // hadd works within 128-bit lanes: these put the results back in pixel order.
  const __m256i luma_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i pair_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i y_row[2][4];
    __m256i cb_pixel[4];
    __m256i cr_pixel[4];
    for (int g = 0; g < 4; ++g) {
      // 8 pixels of each row; lo holds pixels 0,1 | 4,5 and hi 2,3 | 6,7 as 16-bit channels.
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 4 * (x + 8 * g)));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 4 * (x + 8 * g)));
      const __m256i a_lo = _mm256_unpacklo_epi8(a, zero), a_hi = _mm256_unpackhi_epi8(a, zero);
      const __m256i b_lo = _mm256_unpacklo_epi8(b, zero), b_hi = _mm256_unpackhi_epi8(b, zero);
      // madd leaves B+G and R+0 for each pixel, and hadd joins them into one 32-bit sum. With lo
      // and hi as its operands, the eight sums come out in pixel order 0 to 7.
      y_row[0][g] = _mm256_hadd_epi32(_mm256_madd_epi16(a_lo, luma), _mm256_madd_epi16(a_hi, luma));
      y_row[1][g] = _mm256_hadd_epi32(_mm256_madd_epi16(b_lo, luma), _mm256_madd_epi16(b_hi, luma));
      // Two rows add up to at most 510 per channel, which fits the signed 16-bit input of madd.
      const __m256i sum_lo = _mm256_add_epi16(a_lo, b_lo), sum_hi = _mm256_add_epi16(a_hi, b_hi);
      cb_pixel[g] = _mm256_hadd_epi32(_mm256_madd_epi16(sum_lo, cb), _mm256_madd_epi16(sum_hi, cb));
      cr_pixel[g] = _mm256_hadd_epi32(_mm256_madd_epi16(sum_lo, cr), _mm256_madd_epi16(sum_hi, cr));
    }
    std::uint8_t* rows[2] = {y0 + x, y1 + x};
    for (int r = 0; r < 2; ++r) {
      __m256i l[4];
      for (int g = 0; g < 4; ++g) l[g] = _mm256_srai_epi32(_mm256_add_epi32(y_row[r][g], y_offset), kShift);
      // Both packs work per lane, leaving groups of four pixels as 0, 8, 16, 24 | 4, 12, 20, 28;
      // luma_order interleaves them again.
      const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(l[0], l[1]), _mm256_packs_epi32(l[2], l[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[r]),
                          _mm256_permutevar8x32_epi32(bytes, luma_order));
    }
    __m256i chroma[2];
    const __m256i* per_pixel[2] = {cb_pixel, cr_pixel};
    for (int c = 0; c < 2; ++c) {
      // Sums of horizontal pixel pairs, 16 chroma samples in order as 16-bit values.
      __m256i half[2];
      for (int h = 0; h < 2; ++h) {
        const __m256i pairs = _mm256_permutevar8x32_epi32(
            _mm256_hadd_epi32(per_pixel[c][2 * h], per_pixel[c][2 * h + 1]), pair_order);
        half[h] = _mm256_srai_epi32(_mm256_add_epi32(pairs, c_offset), kShift + 2);
      }
      // Swaps the middle quarters, because the lane-wise pack interleaved the halves of half[0]
      // and half[1].
      chroma[c] = _mm256_permute4x64_epi64(_mm256_packs_epi32(half[0], half[1]), _MM_SHUFFLE(3, 1, 2, 0));
    }
    // After the same swap the low 16 bytes are all U and the high 16 all V.
    const __m256i both =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(chroma[0], chroma[1]), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(both));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(both, 1));
  }
  return x;
}

// The processor is asked once; later calls reuse the stored answer.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}
#endif

}  // namespace

void BgraToI420::ConvertRowPair(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  std::uint32_t done = 0;
#if defined(__x86_64__)
  if (HasAvx2()) done = RowPairAvx2(row0, row1, width, y0, y1, u, v);
#endif
  // `done` is 0 or a multiple of 32, so done / 2 is an exact chroma position. At width 70, AVX2
  // takes 64 pixels and the loops do the last 6, writing chroma from index 32.
  const std::size_t at = std::size_t{done} * 4;
  LumaRow(row0 + at, y0 + done, width - done);
  LumaRow(row1 + at, y1 + done, width - done);
  ChromaRow(row0 + at, row1 + at, u + done / 2, v + done / 2, (width - done) / 2);
}

void BgraToI420::ConvertRowPairPlain(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                                     std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  LumaRow(row0, y0, width);
  LumaRow(row1, y1, width);
  ChromaRow(row0, row1, u, v, width / 2);
}

// On success `out` points into planes_: the next successful call overwrites those pixels, and a
// different buffer size may move them. On failure `out` is left as it was.
bool BgraToI420::Convert(const std::uint8_t* bgra, std::size_t row_bytes, std::uint32_t width, std::uint32_t height,
                         I420View& out) {
  if (width % 2 != 0 || height % 2 != 0 || width == 0 || height == 0) return false;
  const std::size_t luma = std::size_t{width} * height;
  // One luma byte per pixel plus two quarter-size chroma planes: 4x2 needs 8 + 2 + 2 = 12 bytes.
  if (planes_.size() != luma * 3 / 2) planes_.assign(luma * 3 / 2, 0);
  std::uint8_t* y = planes_.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + luma / 4;
  const std::uint32_t chroma_width = width / 2;
  // Bands must begin on even rows, since a row pair shares one chroma row; different pairs write
  // separate parts of the planes, so they need no lock.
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
