#pragma once
// Colour noise for the encoder tests and benchmarks: every pixel of the area
// gets a new random colour each time it is painted, the hardest picture for
// a codec (particles, foliage or film grain at their worst). Header-only, so
// that a benchmark program can use it too.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zeb_test {

class NoisePainter {
 public:
  explicit NoisePainter(std::uint64_t seed = 0x9E3779B97F4A7C15ull) : state_(seed != 0 ? seed : 1) {}

  // Paints columns [x0, x1) of `height` rows of a BGRA picture (alpha 255).
  void Paint(std::uint8_t* pixels, std::size_t row_bytes, std::uint32_t x0, std::uint32_t x1, std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* px = pixels + y * row_bytes + std::size_t{x0} * 4;
      for (std::uint32_t x = x0; x + 1 < x1; x += 2, px += 8) {
        const std::uint64_t two = Next() | 0xFF000000FF000000ull;
        std::memcpy(px, &two, 8);
      }
      if ((x1 - x0) % 2 != 0) {
        const std::uint32_t one = static_cast<std::uint32_t>(Next()) | 0xFF000000u;
        std::memcpy(px, &one, 4);
      }
    }
  }

 private:
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  std::uint64_t state_;
};

}  // namespace zeb_test
