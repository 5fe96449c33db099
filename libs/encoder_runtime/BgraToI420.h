#pragma once
// Converts the top-left part of a BGRA picture to I420 with the BT.709
// matrix in limited range (the colour description the streams declare);
// chroma is the average of each 2x2 block. Rows are converted in parallel
// bands; the planes are kept and reused for every picture of the same size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/row_bands.h"

namespace zenc {

struct I420View {
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
};

class BgraToI420 {
 public:
  // False when the size is empty or odd.
  bool Convert(const std::uint8_t* bgra, std::size_t row_bytes, std::uint32_t width, std::uint32_t height,
               I420View& out);

  // One pair of rows (exposed for tests of the arithmetic): AVX2 where the
  // processor has it, the plain loops for the rest of the row.
  static void ConvertRowPair(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                             std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v);
  // The plain loops alone: the reference the AVX2 path must equal.
  static void ConvertRowPairPlain(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                                  std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v);

 private:
  std::vector<std::uint8_t> planes_;
  Zephorama::platform::RowBands bands_;
};

}  // namespace zenc
