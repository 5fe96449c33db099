// Parallel row bands: every row is handled exactly once, band starts keep
// the alignment, small pictures run on the calling thread alone, and the
// default thread count follows the processors the caller may run on.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/row_bands.h"

namespace {

namespace zp = Zephorama::platform;

struct BandCase {
  unsigned bands;
  std::uint32_t rows;
  std::uint32_t alignment;
};

class RowBandsCoverage : public ::testing::TestWithParam<BandCase> {};

TEST_P(RowBandsCoverage, EveryRowOnceAndStartsAligned) {
  const BandCase c = GetParam();
  zp::RowBands bands(c.bands);
  for (int round = 0; round < 3; ++round) {  // the helpers serve several pictures
    std::vector<std::atomic<int>> seen(c.rows);
    std::mutex lock;
    std::vector<std::uint32_t> starts;
    bands.Run(c.rows, c.alignment, [&](std::uint32_t begin, std::uint32_t end) {
      {
        std::lock_guard<std::mutex> guard(lock);
        starts.push_back(begin);
      }
      for (std::uint32_t r = begin; r < end; ++r) seen[r]++;
    });
    for (std::uint32_t r = 0; r < c.rows; ++r) ASSERT_EQ(seen[r].load(), 1) << "row " << r;
    for (std::uint32_t s : starts) EXPECT_EQ(s % c.alignment, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RowBandsCoverage,
                         ::testing::Values(BandCase{1, 10, 1}, BandCase{4, 1080, 2}, BandCase{3, 7, 2}, BandCase{2, 100, 3},
                                           BandCase{4, 3, 1}, BandCase{2, 0, 1}, BandCase{4, 721, 2}));

TEST(RowBandsTest, FewerUnitsThanBandsStayOnTheCallingThread) {
  zp::RowBands bands(4);
  std::thread::id runner;
  bands.Run(2, 2, [&](std::uint32_t, std::uint32_t) { runner = std::this_thread::get_id(); });
  EXPECT_EQ(runner, std::this_thread::get_id());
}

// Run on a thread of its own, whose affinity mask the test narrows (the
// mask is inherited by the pool's helpers).
TEST(RowBandsTest, DefaultCountFollowsTheAllowedProcessors) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  for (std::size_t count = 1; count <= cpus.size(); ++count) {
    unsigned threads = 0;
    std::thread probe([&] {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &narrow);
      if (sched_setaffinity(0, sizeof(narrow), &narrow) != 0) return;
      zp::RowBands bands;
      threads = bands.Threads();
    });
    probe.join();
    EXPECT_EQ(threads, count);
  }
}

}  // namespace
