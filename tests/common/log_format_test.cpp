/*
 * Checks the functions that build log text without opening a log file: level names, the time
 * stamp, the nonce, line-break replacement and the complete runtime line. Times, nonces and thread
 * numbers are mostly passed in as fixed values, so whole strings can be compared. Where the result
 * varies from call to call, only its shape or range is checked.
 */
#include "common/LogFormat.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zg = Zephorama::GAMESERVER;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// The milliseconds are added rather than set as a field, so 1000 carries into the next second.
system_clock::time_point At(long long epoch_seconds, long long millis) {
  return system_clock::time_point(seconds(epoch_seconds) + milliseconds(millis));
}

}  // namespace

TEST(LogFormat, LevelNamesAreFiveCharactersAndEmptyOutsideTheRange) {
  const char* expected[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
  for (int level = 0; level <= 5; ++level) EXPECT_EQ(zg::LogLevelName(level), expected[level]);
  EXPECT_EQ(zg::LogLevelName(-1), "");
  EXPECT_EQ(zg::LogLevelName(6), "");
}

TEST(LogFormat, TimeIsUtcWithZeroPaddedFields) {
  EXPECT_EQ(zg::FormatLogTime(At(1714982950, 7)), "2024_05_06_08_09_10_007");
  // Called without an argument, the function gives no fixed time to compare with, so only the
  // digit groups are checked.
  EXPECT_TRUE(std::regex_match(zg::FormatLogTime(), std::regex(R"(\d{4}(_\d\d){5}_\d{3})")));
}

TEST(LogFormat, DateRollsOverOnlyAfterTheLastMillisecond) {
  EXPECT_EQ(zg::FormatLogTime(At(1704067199, 999)), "2023_12_31_23_59_59_999");
  EXPECT_EQ(zg::FormatLogTime(At(1704067199, 1000)), "2024_01_01_00_00_00_000");
  EXPECT_EQ(zg::FormatLogTime(At(1709251199, 999)), "2024_02_29_23_59_59_999");
  EXPECT_EQ(zg::FormatLogTime(At(1709251199, 1000)), "2024_03_01_00_00_00_000");
}

TEST(LogFormat, NonceStaysWithinItsRange) {
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const int nonce = zg::DrawLogNonce();
    ASSERT_GE(nonce, 10000);
    ASSERT_LE(nonce, 99999);
    seen.insert(nonce);
  }
  // Two different values among 200 draws are enough; repeats are allowed.
  EXPECT_GT(seen.size(), 1u);
}

TEST(LogFormat, LineBreaksBecomeBlanks) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a\r\nb\rc\nd", "a b c d"},  // a CR LF pair is one blank
      {"a\n\r\nb", "a  b"},         // LF, then a CR LF pair
      {"\r\r\n", "  "},
      {"\n\r", "  "},
      {"plain {} %s", "plain {} %s"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zg::ReplaceLineBreaks(c.text), c.expected) << c.text;
}

TEST(LogFormat, RuntimeLineOfTheDocumentedExample) {
  zg::LogContext context;
  context.cid = 12;
  // The thread number is padded to six characters: 4242 gets two blanks, and the separator makes
  // the third.
  EXPECT_EQ(zg::FormatRuntimeLine("2024_05_06_08_09_10_007", 2, "zeb-x86", 4242, context, 10000, "abc"),
            "Hh& T:'2024_05_06_08_09_10_007' L:'INFO ' MN:'zeb-x86' Th:4242   zebId:12 aid:0 sid:0 tid:0 "
            "uid:'' nonce:10000 msg:'abc'");
}

TEST(LogFormat, RuntimeLineFieldsAreWrittenAsTheyAre) {
  zg::LogContext context;
  context.cid = -1;
  context.gameid = -2;
  context.sid = -3;
  context.idcid = -4;
  context.uid = "o'brien";
  context.providerid = 99;  // not part of the runtime line
  // A thread number longer than six digits is not cut, the quote in the uid is not escaped, and
  // the CR LF in the message becomes one blank.
  EXPECT_EQ(zg::FormatRuntimeLine("T", 3, "zeb-x86", 12345678, context, 54321, "{} {0} %s 100%\r\nnext"),
            "Hh& T:'T' L:'WARN ' MN:'zeb-x86' Th:12345678 zebId:-1 aid:-2 sid:-3 tid:-4 uid:'o'brien' "
            "nonce:54321 msg:'{} {0} %s 100% next'");
}

TEST(LogFormat, ZebdogModuleUsesTheShortForm) {
  zg::LogContext context;
  context.cid = 12;
  context.uid = "u";
  // The module name only has to contain zebdog. The context fields set above are then left out,
  // and the nonce follows the padded thread number.
  EXPECT_EQ(zg::FormatRuntimeLine("T", 4, "my-zebdog-1", 7, context, 10001, "x"),
            "Hh& T:'T' L:'ERROR' MN:'my-zebdog-1' Th:7      nonce:10001 msg:'x'");
}
