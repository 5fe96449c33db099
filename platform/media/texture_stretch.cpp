/*
 * Scales a whole source image into the top-left rectangle of a target with a wrapping bilinear
 * filter in 8-bit fixed point. StretchTexture settles the rectangle and gets at the pixels, and
 * StretchPixels does the drawing. Sample positions are worked out once per size combination, then
 * each output row is made in two passes: two source rows are blended into a scratch row, which is
 * then stretched horizontally. Output rows do not depend on each other, so they can be split into
 * bands. The AVX2 paths give the same bytes as the plain loops, which finish whatever the vector
 * steps leave over.
 */
#include "platform/media/texture_stretch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/vector_clones.h"

namespace Zephorama::platform {

namespace {

constexpr std::uint32_t kWeightOne = 256;  // 8 fractional bits, as texture filtering units use

// Where output position `i` of `count` samples the `size` source texels:
// the first texel (wrapped), the second, and the second's weight.
struct Tap {
  std::uint32_t first;
  std::uint32_t second;
  std::uint32_t weight;
};

// Pixel centres are mapped to texel centres, hence the two halves. Stretching 2 texels to 4 pixels
// gives a scale of 0.5: pixel 0 lands at -0.25, so its first texel is -1, wrapped to 1, its second
// is 0 and the weight is 0.75 * 256 = 192. Pixel 1 lands at 0.25 and takes texels 0 and 1 with
// weight 64.
std::vector<Tap> Taps(std::uint32_t count, std::uint32_t size) {
  std::vector<Tap> taps(count);
  const double scale = static_cast<double>(size) / count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const double position = (i + 0.5) * scale - 0.5;
    const double floor_position = std::floor(position);
    auto weight = static_cast<std::uint32_t>(std::lround((position - floor_position) * kWeightOne));
    auto first = static_cast<std::int64_t>(floor_position);
    // A fraction just below 1 can round up to 256. That is the next texel taken whole, so it is
    // stored as that texel with weight 0, which keeps every weight within 0 to 255 as the 16-bit
    // blend requires.
    if (weight == kWeightOne) {
      weight = 0;
      ++first;
    }
    const auto wrap = [size](std::int64_t v) {
      // The remainder of a negative number is negative in C++, so -1 with size 4 gives -1 and
      // needs 4 added to become 3.
      const std::int64_t m = v % static_cast<std::int64_t>(size);
      return static_cast<std::uint32_t>(m < 0 ? m + size : m);
    };
    taps[i] = Tap{wrap(first), wrap(first + 1), weight};
  }
  return taps;
}

#if defined(__x86_64__)
// Must be checked before calling a function built for AVX2, since a processor without it cannot
// run those instructions. The answer is kept after the first call.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

// The blend (a * (256 - w) + b * w + 128) >> 8 of 16-bit values with weights
// below 256 given as w << 7: it equals a + (((b - a) * w + 128) >> 8), since
// 256 a is whole, and the rounding high multiply gives exactly that last term.
__attribute__((target("avx2"))) inline __m256i Blend16(__m256i a, __m256i b, __m256i weight_7) {
  // With a = 10, b = 20 and w = 64 the added term is (640 + 128) >> 8 = 3, giving 13; the plain
  // form gives 3328 >> 8 = 13 too. The difference may be negative, so the arithmetic is signed.
  return _mm256_add_epi16(a, _mm256_mulhrs_epi16(_mm256_sub_epi16(b, a), weight_7));
}

// 32 bytes per step; returns the bytes it blended.
__attribute__((target("avx2"))) std::size_t BlendRowsAvx2(const std::uint8_t* a, const std::uint8_t* b,
                                                           std::uint32_t weight, std::uint8_t* out, std::size_t bytes) {
  // The largest weight, 255, becomes 32640 and still fits a signed 16-bit value; 256 would turn
  // negative.
  const __m256i weight_7 = _mm256_set1_epi16(static_cast<short>(weight << 7));
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i lo = Blend16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(va)),
                               _mm256_cvtepu8_epi16(_mm256_castsi256_si128(vb)), weight_7);
    const __m256i hi = Blend16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(va, 1)),
                               _mm256_cvtepu8_epi16(_mm256_extracti128_si256(vb, 1)), weight_7);
    // Packing works within each 128-bit half, which leaves the 8-byte groups in the order lo, hi,
    // lo, hi. The permute swaps the middle two to restore the byte order of the row.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  return i;
}
#endif

// Blends two rows byte by byte (weight 1 to 255).
void BlendRows(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t weight, std::uint8_t* out,
               std::size_t bytes) {
  std::size_t i = 0;
#if defined(__x86_64__)
  // For 100 bytes the vector loop does 96 and the loop below the last 4. Without AVX2 the loop
  // below does them all.
  if (HasAvx2()) i = BlendRowsAvx2(a, b, weight, out, bytes);
#endif
  const std::uint32_t keep = kWeightOne - weight;
  for (; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>((a[i] * keep + b[i] * weight + kWeightOne / 2) >> 8);
  }
}

// The horizontal taps laid out for the row pass: source pixel indices and
// one weight per output byte.
struct ColumnTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> second;
  std::vector<std::uint16_t> byte_weights;
};

ColumnTaps LayOut(const std::vector<Tap>& taps) {
  ColumnTaps c;
  for (const Tap& t : taps) {
    c.first.push_back(t.first);
    c.second.push_back(t.second);
    // The weight is repeated for each byte of the pixel, so that weights and colour bytes can be
    // walked with the same index.
    for (std::size_t i = 0; i < CpuTexture::kBytesPerPixel; ++i) c.byte_weights.push_back(static_cast<std::uint16_t>(t.weight));
  }
  return c;
}

#if defined(__x86_64__)
// Eight output pixels per step: both source pixels gathered and blended in
// 16 bits with the plain loop's result. Returns the pixels it drew.
__attribute__((target("avx2"))) std::size_t StretchRowAvx2(const std::uint8_t* in, const ColumnTaps& taps,
                                                            std::uint8_t* out) {
  const std::size_t width = taps.first.size();
  const auto* source = reinterpret_cast<const int*>(in);
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    // The indices count pixels and the gather scales them by 4 bytes, so this relies on 32-bit
    // pixels.
    const __m256i a = _mm256_i32gather_epi32(
        source, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps.first.data() + x)), 4);
    const __m256i b = _mm256_i32gather_epi32(
        source, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps.second.data() + x)), 4);
    __m256i blended[2];
    // Widening bytes to 16 bits doubles their size, so the eight pixels are blended as two halves
    // of four, each with its own 16 weights.
    for (int h = 0; h < 2; ++h) {
      const __m128i a_half = h == 0 ? _mm256_castsi256_si128(a) : _mm256_extracti128_si256(a, 1);
      const __m128i b_half = h == 0 ? _mm256_castsi256_si128(b) : _mm256_extracti128_si256(b, 1);
      const __m256i w = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(taps.byte_weights.data() + (x + 4 * h) * CpuTexture::kBytesPerPixel));
      blended[h] = Blend16(_mm256_cvtepu8_epi16(a_half), _mm256_cvtepu8_epi16(b_half), _mm256_slli_epi16(w, 7));
    }
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(blended[0], blended[1]), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * CpuTexture::kBytesPerPixel), bytes);
  }
  return x;
}
#endif

// Gathers the two source pixels of every output pixel from `begin` on, then
// blends them byte by byte (the blend vectorises).
ZEB_VECTOR_CLONES void StretchRowPlain(const std::uint8_t* __restrict in, const ColumnTaps& taps, std::size_t begin,
                                       std::uint32_t* __restrict left, std::uint32_t* __restrict right,
                                       std::uint8_t* __restrict out) {
  const std::size_t width = taps.first.size();
  const std::uint32_t* first = taps.first.data();
  const std::uint32_t* second = taps.second.data();
  for (std::size_t x = begin; x < width; ++x) {
    // Copying through memcpy puts no alignment demand on the source row.
    std::memcpy(&left[x], in + std::size_t{first[x]} * CpuTexture::kBytesPerPixel, sizeof(std::uint32_t));
    std::memcpy(&right[x], in + std::size_t{second[x]} * CpuTexture::kBytesPerPixel, sizeof(std::uint32_t));
  }
  const auto* a = reinterpret_cast<const std::uint8_t*>(left);
  const auto* b = reinterpret_cast<const std::uint8_t*>(right);
  const std::uint16_t* w = taps.byte_weights.data();
  // Starts at the first byte of pixel `begin`, because left and right are filled only from there
  // on; earlier entries may hold pixels of another row.
  for (std::size_t i = begin * CpuTexture::kBytesPerPixel; i < width * CpuTexture::kBytesPerPixel; ++i) {
    out[i] = static_cast<std::uint8_t>((a[i] * (kWeightOne - w[i]) + b[i] * w[i] + kWeightOne / 2) >> 8);
  }
}

void StretchRow(const std::uint8_t* in, const ColumnTaps& taps, std::uint32_t* left, std::uint32_t* right,
                std::uint8_t* out) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (HasAvx2()) done = StretchRowAvx2(in, taps, out);
#endif
  // A width of 20 leaves pixels 16 to 19 to the plain loop, while a multiple of 8 skips it after
  // the AVX2 pass.
  if (done < taps.first.size()) StretchRowPlain(in, taps, done, left, right, out);
}

// The taps depend on the sizes alone, and the row buffers on the widths:
// each thread keeps its own and rebuilds them only when the sizes change,
// so that drawing frame after frame allocates nothing.
struct Plan {
  std::uint32_t width = 0, height = 0, source_width = 0, source_height = 0;
  ColumnTaps columns;
  std::vector<Tap> rows;
};

const Plan& PlanFor(std::uint32_t width, std::uint32_t height, std::uint32_t source_width,
                    std::uint32_t source_height) {
  // Only the latest combination is kept, so alternating between two sizes rebuilds the plan each
  // time. The returned reference shows new contents once this thread asks for other sizes.
  thread_local Plan plan;
  if (plan.width != width || plan.height != height || plan.source_width != source_width ||
      plan.source_height != source_height) {
    plan.columns = LayOut(Taps(width, source_width));
    plan.rows = Taps(height, source_height);
    plan.width = width;
    plan.height = height;
    plan.source_width = source_width;
    plan.source_height = source_height;
  }
  return plan;
}

struct RowBuffers {
  std::vector<std::uint8_t> blended;
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
};

RowBuffers& BuffersFor(std::size_t source_bytes, std::uint32_t width) {
  thread_local RowBuffers buffers;
  // Buffers grow but never shrink, so they may be longer than the current row and callers must go
  // by their own sizes. The scratch row follows the source width, left and right the output width.
  if (buffers.blended.size() < source_bytes) buffers.blended.resize(source_bytes);
  if (buffers.left.size() < width) {
    buffers.left.resize(width);
    buffers.right.resize(width);
  }
  return buffers;
}

}  // namespace

// Rows are stepped by the given row sizes, which may exceed the pixels' own bytes; any padding in
// the target is left untouched. Without `bands` all rows are drawn on the calling thread.
void StretchPixels(const std::uint8_t* source, std::size_t source_row_bytes, std::uint32_t source_width,
                   std::uint32_t source_height, std::uint8_t* target, std::size_t target_row_bytes,
                   std::uint32_t width, std::uint32_t height, RowBands* bands) {
  const auto run = [&](const RowBands::BandFunction& rows) {
    if (bands != nullptr) {
      bands->Run(height, 1, rows);
    } else {
      rows(0, height);
    }
  };
  const std::size_t row_bytes = std::size_t{width} * CpuTexture::kBytesPerPixel;
  if (width == source_width && height == source_height) {
    // Texel centres fall on pixel centres: the filter is an exact copy.
    run([&](std::uint32_t begin, std::uint32_t end) {
      for (std::uint32_t y = begin; y < end; ++y) {
        std::memcpy(target + y * target_row_bytes, source + y * source_row_bytes, row_bytes);
      }
    });
    return;
  }
  // The plan is fetched once here, on the calling thread, and the bands share it read-only through
  // these references.
  const Plan& plan = PlanFor(width, height, source_width, source_height);
  const ColumnTaps& columns = plan.columns;
  const std::vector<Tap>& rows = plan.rows;
  const std::size_t source_bytes = std::size_t{source_width} * CpuTexture::kBytesPerPixel;
  run([&](std::uint32_t begin, std::uint32_t end) {
    // Fetched inside the band, unlike the plan, because the buffers are written to: each thread
    // that runs a band needs its own.
    RowBuffers& buffers = BuffersFor(source_bytes, width);
    std::uint8_t* blended = buffers.blended.data();
    for (std::uint32_t y = begin; y < end; ++y) {
      const Tap& r = rows[y];
      const std::uint8_t* first = source + r.first * source_row_bytes;
      const std::uint8_t* line = first;
      // With weight 0 the output row falls exactly on one source row, so that row is used in place
      // and the vertical blend is skipped.
      if (r.weight != 0) {
        BlendRows(first, source + r.second * source_row_bytes, r.weight, blended, source_bytes);
        line = blended;
      }
      StretchRow(line, columns, buffers.left.data(), buffers.right.data(), target + y * target_row_bytes);
    }
  });
}

StretchResult StretchTexture(const CpuTexture& source, CpuTexture& target, std::uint32_t width,
                             std::uint32_t height, RowBands* bands) {
  // Drawing into the storage being read would overwrite source pixels that later rows still have
  // to sample.
  if (source.SharesStorageWith(target)) return StretchResult::kSameStorage;
  const TextureDesc to = target.Desc();
  const TextureDesc from = source.Desc();
  // Zero means the full target size, and larger values are cut to it. The cut changes the scale
  // rather than cropping: asking for 500 on a target 300 wide squeezes the whole source into 300.
  const std::uint32_t w = std::min(width == 0 ? to.width : width, to.width);
  const std::uint32_t h = std::min(height == 0 ? to.height : height, to.height);
  if (w == 0 || h == 0) return StretchResult::kEmptyRectangle;
  target.Write([&](std::uint8_t* out, std::size_t out_row_bytes) {
    source.Read([&](const std::uint8_t* in, std::size_t in_row_bytes) {
      StretchPixels(in, in_row_bytes, from.width, from.height, out, out_row_bytes, w, h, bands);
    });
  });
  return StretchResult::kDrawn;
}

}  // namespace Zephorama::platform
