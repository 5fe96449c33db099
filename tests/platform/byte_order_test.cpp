/*
 * Checks the little-endian loads and stores against hand-written bytes, with marker bytes around
 * the data to show any access outside the stated width. Stores of falling width go over one
 * buffer, so each result depends on the bytes the earlier ones left.
 */
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace zp = Zephorama::platform;

namespace {

// Known bytes at an odd offset: every load reads its own width and nothing
// beyond it, whatever the alignment.
TEST(ByteOrder, LoadsReadLowByteFirstAtAnyAlignment) {
  const unsigned char bytes[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xEE};
  EXPECT_EQ(zp::LoadLe16(bytes + 1), 0x0201u);
  EXPECT_EQ(zp::LoadLe32(bytes + 1), 0x04030201u);
  EXPECT_EQ(zp::LoadLe64(bytes + 1), 0x8807060504030201ull);
}

TEST(ByteOrder, StoresTouchOnlyTheirWidthAndRoundTrip) {
  std::array<unsigned char, 10> out{};
  out.fill(0xEE);
  zp::StoreLe64(out.data() + 1, 0x8807060504030201ull);
  EXPECT_EQ(out, (std::array<unsigned char, 10>{0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                0x88, 0xEE}));
  // Replaces the low four bytes; 05 06 07 88 stay and form the upper half, 0x88070605.
  zp::StoreLe32(out.data() + 1, 0xFFFFFFFFu);
  EXPECT_EQ(zp::LoadLe64(out.data() + 1), 0x88070605FFFFFFFFull);
  // Written as 01 80 before the remaining FF FF, which reads back as 0xFFFF8001.
  zp::StoreLe16(out.data() + 1, 0x8001);
  EXPECT_EQ(zp::LoadLe32(out.data() + 1), 0xFFFF8001u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(out[9], 0xEE);
}

constexpr std::uint32_t RoundTrip32(std::uint32_t value) {
  unsigned char bytes[4] = {};
  zp::StoreLe32(bytes, value);
  return zp::LoadLe32(bytes);
}
// Evaluated while compiling, so the build stops if either function loses constexpr.
static_assert(RoundTrip32(0xDEADBEEFu) == 0xDEADBEEFu, "usable in constant expressions");

}  // namespace
