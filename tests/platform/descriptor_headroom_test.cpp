/*
 * Checks that asking for descriptor headroom reports a shortage as text, or nothing when there is
 * enough, and leaves no descriptor open. The shortage is forced by lowering the open-files limit
 * for one scope.
 */
#include "platform/descriptor_headroom.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/process_resources.h"

namespace {

namespace zp = Zephorama::platform;

TEST(DescriptorHeadroom, TakesTheDescriptorsOnlyForTheQuestion) {
  const std::size_t before = zeb_test::OpenDescriptors();
  EXPECT_EQ(zp::DescriptorShortfall(200), std::nullopt);
  EXPECT_EQ(zp::DescriptorShortfall(0), std::nullopt);
  EXPECT_EQ(zeb_test::OpenDescriptors(), before);
}

TEST(DescriptorHeadroom, NamesTheShortfallUnderTheOpenFilesLimit) {
  const std::size_t open = zeb_test::OpenDescriptors();
  std::optional<std::string> shortfall;
  {
    // Room for about ten more.
    const zeb_test::ScopedOpenFilesLimit limit(open + 9);
    shortfall = zp::DescriptorShortfall(64);
    EXPECT_EQ(zp::DescriptorShortfall(8), std::nullopt);
  }
  ASSERT_TRUE(shortfall);
  // The number after "only " depends on what the process already has open, so just the fixed start
  // and end are compared.
  const std::string tail = " of 64 descriptors can be opened (Too many open files, open-files limit " +
                           std::to_string(open + 9) + ")";
  EXPECT_EQ(shortfall->rfind("only ", 0), 0u) << *shortfall;
  // The min keeps the start position from wrapping below zero when the message is shorter than the
  // expected tail.
  EXPECT_EQ(shortfall->substr(shortfall->size() - std::min(tail.size(), shortfall->size())), tail) << *shortfall;
  EXPECT_EQ(zeb_test::OpenDescriptors(), open);
  EXPECT_EQ(zp::DescriptorShortfall(64), std::nullopt);
}

}  // namespace
