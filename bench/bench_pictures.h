#pragma once
// The synthetic pictures the encoder benchmarks feed: a still desktop, moving
// colour bars, and colour noise over half the picture beside the bars (the
// hardest case for a codec). Header-only: each benchmark is a single program
// source.
#include <cstddef>
#include <cstdint>

#include "tests/support/noise_picture.h"

namespace zeb_bench {

enum class Picture { kStillDesktop, kMovingBars, kHalfNoise };

inline const char* PictureName(Picture picture) {
  switch (picture) {
    case Picture::kStillDesktop: return "still desktop";
    case Picture::kMovingBars: return "moving bars";
    case Picture::kHalfNoise: return "half noise";
  }
  return "";
}

// Paints frame `frame` of a picture into a BGRA texture.
class Painter {
 public:
  explicit Painter(Picture picture) : picture_(picture) {}

  void Paint(std::uint8_t* p, std::size_t row, std::uint32_t w, std::uint32_t h, int frame) {
    if (picture_ == Picture::kStillDesktop) {
      if (frame == 0) Desktop(p, row, w, h);
      return;
    }
    Bars(p, row, w, h, frame * 4);
    if (picture_ == Picture::kHalfNoise) noise_.Paint(p, row, w / 2, w, h);
  }

 private:
  // A desktop: a gradient wallpaper, windows with lines of "text".
  static void Desktop(std::uint8_t* p, std::size_t row, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* px = p + y * row + x * 4;
        const bool window = (x / (w / 4)) % 2 == 1 && (y / (h / 3)) % 2 == 1;
        const bool text = window && (y % 14) < 9 && (x % 9) < 6 && ((x / 9 + y / 14) % 7) != 0;
        const std::uint8_t base = window ? 235 : static_cast<std::uint8_t>(40 + 120 * y / h);
        px[0] = text ? 30 : base;
        px[1] = text ? 30 : static_cast<std::uint8_t>(window ? 235 : 60 + 80 * x / w);
        px[2] = text ? 30 : static_cast<std::uint8_t>(window ? 235 : 90);
        px[3] = 255;
      }
    }
  }

  // Eight colour bars sliding sideways by `shift` pixels.
  static void Bars(std::uint8_t* p, std::size_t row, std::uint32_t w, std::uint32_t h, int shift) {
    static constexpr std::uint8_t kColours[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                                    {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* c = kColours[((x + static_cast<std::uint32_t>(shift)) * 8 / w) % 8];
        std::uint8_t* px = p + y * row + x * 4;
        px[0] = c[0];
        px[1] = c[1];
        px[2] = c[2];
        px[3] = 255;
      }
    }
  }

  Picture picture_;
  zeb_test::NoisePainter noise_;
};

}  // namespace zeb_bench
