#include "platform/media/texture_stretch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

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

std::vector<Tap> Taps(std::uint32_t count, std::uint32_t size) {
  std::vector<Tap> taps(count);
  const double scale = static_cast<double>(size) / count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const double position = (i + 0.5) * scale - 0.5;
    const double floor_position = std::floor(position);
    auto weight = static_cast<std::uint32_t>(std::lround((position - floor_position) * kWeightOne));
    auto first = static_cast<std::int64_t>(floor_position);
    if (weight == kWeightOne) {
      weight = 0;
      ++first;
    }
    const auto wrap = [size](std::int64_t v) {
      const std::int64_t m = v % static_cast<std::int64_t>(size);
      return static_cast<std::uint32_t>(m < 0 ? m + size : m);
    };
    taps[i] = Tap{wrap(first), wrap(first + 1), weight};
  }
  return taps;
}

// Blends two rows byte by byte; vectorised by the compiler (AVX2 where the
// processor has it).
ZEB_VECTOR_CLONES void BlendRows(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t weight, std::uint8_t* out,
               std::size_t bytes) {
  const std::uint32_t keep = kWeightOne - weight;
  for (std::size_t i = 0; i < bytes; ++i) {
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
    for (std::size_t i = 0; i < CpuTexture::kBytesPerPixel; ++i) c.byte_weights.push_back(static_cast<std::uint16_t>(t.weight));
  }
  return c;
}

// Gathers the two source pixels of every output pixel, then blends them
// byte by byte (the blend vectorises).
ZEB_VECTOR_CLONES void StretchRow(const std::uint8_t* __restrict in,
                                                                   const ColumnTaps& taps,
                                                                   std::uint32_t* __restrict left,
                                                                   std::uint32_t* __restrict right,
                                                                   std::uint8_t* __restrict out) {
  const std::size_t width = taps.first.size();
  const std::uint32_t* first = taps.first.data();
  const std::uint32_t* second = taps.second.data();
  for (std::size_t x = 0; x < width; ++x) {
    std::memcpy(&left[x], in + std::size_t{first[x]} * CpuTexture::kBytesPerPixel, sizeof(std::uint32_t));
    std::memcpy(&right[x], in + std::size_t{second[x]} * CpuTexture::kBytesPerPixel, sizeof(std::uint32_t));
  }
  const auto* a = reinterpret_cast<const std::uint8_t*>(left);
  const auto* b = reinterpret_cast<const std::uint8_t*>(right);
  const std::uint16_t* w = taps.byte_weights.data();
  for (std::size_t i = 0; i < width * CpuTexture::kBytesPerPixel; ++i) {
    out[i] = static_cast<std::uint8_t>((a[i] * (kWeightOne - w[i]) + b[i] * w[i] + kWeightOne / 2) >> 8);
  }
}

}  // namespace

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
  const ColumnTaps columns = LayOut(Taps(width, source_width));
  const std::vector<Tap> rows = Taps(height, source_height);
  const std::size_t source_bytes = std::size_t{source_width} * CpuTexture::kBytesPerPixel;
  run([&](std::uint32_t begin, std::uint32_t end) {
    std::vector<std::uint8_t> blended(source_bytes);
    std::vector<std::uint32_t> left(width);
    std::vector<std::uint32_t> right(width);
    for (std::uint32_t y = begin; y < end; ++y) {
      const Tap& r = rows[y];
      const std::uint8_t* first = source + r.first * source_row_bytes;
      const std::uint8_t* line = first;
      if (r.weight != 0) {
        BlendRows(first, source + r.second * source_row_bytes, r.weight, blended.data(), source_bytes);
        line = blended.data();
      }
      StretchRow(line, columns, left.data(), right.data(), target + y * target_row_bytes);
    }
  });
}

StretchResult StretchTexture(const CpuTexture& source, CpuTexture& target, std::uint32_t width,
                             std::uint32_t height, RowBands* bands) {
  if (source.SharesStorageWith(target)) return StretchResult::kSameStorage;
  const TextureDesc to = target.Desc();
  const TextureDesc from = source.Desc();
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
