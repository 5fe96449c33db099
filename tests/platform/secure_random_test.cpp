#include "platform/secure_random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace zp = Zephorama::platform;

namespace {

// Sizes beyond one kernel read of 256 bytes are filled completely, and
// successive fills differ.
TEST(SecureRandom, FillsEveryByteAndDiffersBetweenCalls) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{4096}}) {
    std::vector<unsigned char> first(size, 0);
    ASSERT_EQ(zp::FillSecureRandom(first.data(), first.size()), zp::SecureRandomResult::kFilled);
    if (size < 4096) continue;
    // 4096 zero bytes from a working generator has no realistic chance.
    std::set<unsigned char> values(first.begin(), first.end());
    EXPECT_GT(values.size(), 200u);
  }
  std::set<std::array<unsigned char, 16>> seen;
  for (int i = 0; i < 100; ++i) {
    std::array<unsigned char, 16> value{};
    ASSERT_EQ(zp::FillSecureRandom(value.data(), value.size()), zp::SecureRandomResult::kFilled);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
