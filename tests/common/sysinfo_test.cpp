/*
 * Checks the processor name, the text conversion, the query builder and the operating system facts
 * on the machine that runs the tests. Values that differ between machines are compared with the
 * platform layer's own answer instead of fixed text.
 */
#include <gtest/gtest.h>

#include "common/SystemInfo.h"
#include "common/WmiSession.h"
#include "platform/os_info.h"

namespace zg = Zephorama::GAMESERVER;

TEST(SystemInfo, CpuBrandIsReadWithoutFailure) {
  // The marker shows that the call really replaced the text.
  std::string brand = "unchanged";
  EXPECT_TRUE(zg::GetCpuBrandString(brand));
  EXPECT_NE(brand, "unchanged");
  EXPECT_LE(brand.size(), 48u);
}

TEST(SystemInfo, WideToAnsiPassesValidTextAndRefusesInvalid) {
  EXPECT_EQ(zg::WideToAnsi(""), "");
  EXPECT_EQ(zg::WideToAnsi("Debian 中文 x86_64"), "Debian 中文 x86_64");
  EXPECT_EQ(zg::WideToAnsi("bad \xff byte"), "");
  // The first two of the three UTF-8 bytes of 中; a cut character empties the whole result.
  EXPECT_EQ(zg::WideToAnsi("cut \xe4\xb8"), "");
  EXPECT_EQ(zg::WideToAnsi(std::string("GPU 0\0\0\0", 8)), "GPU 0") << "the text ends at its first NUL";
  EXPECT_EQ(zg::WideToAnsi(std::string("ok\0\xff", 4)), "ok") << "bytes after the NUL are not read";
}

TEST(WmiSession, BuildsTheOperatingSystemQuery) {
  EXPECT_EQ(zg::WmiSession::BuildQuery("Win32_OperatingSystem", {"Name", "OSArchitecture", "BuildNumber"}),
            "SELECT Name, OSArchitecture, BuildNumber FROM Win32_OperatingSystem");
  // An empty property list leaves both spaces around it.
  EXPECT_EQ(zg::WmiSession::BuildQuery("C", {}), "SELECT  FROM C");
  // Uncut, the text would have 314 characters; one of the 256 places is left for the terminator.
  const std::string long_query = zg::WmiSession::BuildQuery("C", {std::string(300, 'p')});
  EXPECT_EQ(long_query.size(), 255u) << "the query buffer holds 256 characters";
}

TEST(WmiSession, QueryFillsThePlatformTexts) {
  zg::OsInfo info;
  zg::WmiSession::instance().QueryOsInfo(info);
  const auto facts = Zephorama::platform::QueryOperatingSystem();
  // Stops here on failure, because the lines below dereference facts.
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(info.name, facts->name);
  EXPECT_EQ(info.architecture, facts->architecture);
  EXPECT_EQ(info.build_number, facts->build_number);
  EXPECT_EQ(info.platform, info.name + " " + info.architecture);
  EXPECT_FALSE(info.architecture.empty());
  EXPECT_EQ(&zg::WmiSession::instance(), &zg::WmiSession::instance());
}
