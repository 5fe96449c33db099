#pragma once
// libx264's slice threads for a picture size and rate (zerolatency: every
// picture is cut in one slice per thread, and every thread is woken for every
// picture). Beyond a few, their wake-ups cost more CPU than they save in
// encode time: measured, two keep 720p60 within its period with the least
// CPU, four 1080p60; larger or faster streams get libx264's own count
// (X264_THREADS_AUTO). Never more than the processors. Header-only, so that
// the benchmarks' bare encoder takes the same count.
#include <algorithm>
#include <cstdint>

#include <x264.h>  // after <cstdint>: it uses the fixed-width types undeclared

namespace zenc {

inline int X264ThreadsFor(std::uint32_t width, std::uint32_t height, std::uint32_t fps_num, std::uint32_t fps_den,
                          unsigned processors) {
  const double pixels_per_second =
      static_cast<double>(width) * height * fps_num / static_cast<double>(std::max<std::uint32_t>(fps_den, 1));
  int threads = X264_THREADS_AUTO;
  if (pixels_per_second <= 1280.0 * 720 * 60) {
    threads = 2;
  } else if (pixels_per_second <= 1920.0 * 1080 * 60) {
    threads = 4;
  }
  if (processors == 0 || threads == X264_THREADS_AUTO) return threads;
  return std::min(threads, static_cast<int>(processors));
}

}  // namespace zenc
