/*
 * Checks the choice of a new soft limit on fixed numbers, then on the process itself. The second
 * test reads the limit, lowers the soft part, raises it through the tested call and reads it
 * again. The limit belongs to the whole process, so the raised value stays in force afterwards.
 */
#include "platform/open_files_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace zp = Zephorama::platform;

namespace {

// The largest 64-bit value stands for "no limit".
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

TEST(OpenFilesLimit, TheRaisedSoftLimitIsTheHardOneOrTheKernelCeiling) {
  struct Case {
    zp::OpenFilesLimit limit;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{1024, 524288}, 524288},
      {{1024, 1024}, 1024},
      {{1024, kUnlimited}, 1048576},  // the ceiling passed below
      {{kUnlimited, kUnlimited}, 1048576},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zp::RaisedSoftLimit(c.limit, 1048576), c.expected) << c.limit.soft << "/" << c.limit.hard;
  }
}

// The test lowers its own soft limit, then lets the call raise it again.
TEST(OpenFilesLimit, RaisesTheSoftLimitToTheHardOne) {
  const auto original = zp::CurrentOpenFilesLimit();
  ASSERT_TRUE(original.has_value());
  // A hard limit close to 64 would leave little room to see the limit rise.
  if (original->hard != kUnlimited && original->hard < 128) GTEST_SKIP() << "the hard limit is too low to lower";
  const std::uint64_t lowered = 64;
  // The hard limit is passed back as it was, because an unprivileged process can't raise it again
  // once lowered. Unlimited must be turned back into the system's own constant.
  const rlimit low{lowered, original->hard == kUnlimited ? RLIM_INFINITY : original->hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const zp::OpenFilesRaise raise = zp::RaiseOpenFilesLimit();
  EXPECT_FALSE(raise.error) << raise.error.message();
  EXPECT_EQ(raise.before.soft, lowered);
  EXPECT_EQ(raise.after.hard, original->hard);
  const auto now = zp::CurrentOpenFilesLimit();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->soft, raise.after.soft);
  // With an unlimited hard limit the result is the kernel's ceiling, which varies by host, so just
  // the rise is checked below.
  if (original->hard != kUnlimited) {
    EXPECT_EQ(now->soft, original->hard);
  }
  EXPECT_GT(now->soft, lowered);

  // Once at the hard limit, a second call changes nothing.
  const zp::OpenFilesRaise again = zp::RaiseOpenFilesLimit();
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.before.soft, again.after.soft);
}

}  // namespace
