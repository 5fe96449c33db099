// The slice-thread count the H.264 codec gives libx264: by picture rate, and
// never more than the processors.
#include "libs/encoder_runtime/X264Threads.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fbc_test {
namespace {

struct ThreadsCase {
  std::uint32_t width, height, fps_num, fps_den;
  unsigned processors;
  int threads;
};

TEST(X264Threads, FollowThePictureRateAndStayWithinTheProcessors) {
  const ThreadsCase cases[] = {
      {1280, 720, 60, 1, 8, 2},   {1280, 720, 30, 1, 8, 2},  {1920, 1080, 60, 1, 8, 4},
      {1920, 1080, 30, 1, 8, 4},  {1280, 720, 120, 1, 8, 4}, {2560, 1440, 60, 1, 8, X264_THREADS_AUTO},
      {1920, 1080, 60, 1, 2, 2},  {1280, 720, 60, 1, 1, 1},  {1280, 720, 60, 1, 0, 2},
      {1920, 1080, 60000, 1001, 8, 4},  // 59.94 fps: the rate, not the numerator
      {1280, 720, 60, 0, 8, 2},          // no denominator: taken as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zenc::X264ThreadsFor(c.width, c.height, c.fps_num, c.fps_den, c.processors), c.threads)
        << c.width << "x" << c.height << "@" << c.fps_num << "/" << c.fps_den << " on " << c.processors;
  }
}

}  // namespace
}  // namespace fbc_test
