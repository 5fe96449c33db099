// A peer's text as a log line may carry it: bytes that are not printable
// text are escaped, printable characters stay, and the escaped form is cut
// to its bound without splitting a character or an escape.
#include "common/PeerTextLog.h"

#include <gtest/gtest.h>

#include <string>

namespace zg = Zephorama::GAMESERVER;

namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

TEST(LogEscapedText, EscapesWhatIsNotPrintableTextAndKeepsTheRest) {
  const EscapeCase cases[] = {
      {"printable ascii", "user-42 @home", "user-42 @home"},
      {"backslash", "a\\x41", "a\\\\x41"},
      {"controls and DEL", std::string("\n\t\r\x1b\x7f\0z", 7), "\\x0a\\x09\\x0d\\x1b\\x7f\\x00z"},
      {"valid UTF-8", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"C1 control", "a\xc2\x85z", "a\\xc2\\x85z"},
      {"stray bytes", "\x80\xfe\xff", "\\x80\\xfe\\xff"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"sequence cut short", "ok\xe4\xb8", "ok\\xe4\\xb8"},
      {"lead byte before ascii", "\xe4z", "\\xe4z"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(zg::LogEscapedText(c.text, 1024), c.shown) << c.name;
  }
}

TEST(LogEscapedText, CutsTheEscapedFormAfterAWholeCharacterOrEscape) {
  EXPECT_EQ(zg::LogEscapedText(std::string(128, 'a'), 128), std::string(128, 'a'));
  EXPECT_EQ(zg::LogEscapedText(std::string(200, 'a'), 128), std::string(128, 'a') + "...(cut, 200 bytes)");
  // Ten bytes escaped take 40: two escapes fit in 10, not a third's part.
  EXPECT_EQ(zg::LogEscapedText(std::string(10, '\x01'), 10), "\\x01\\x01...(cut, 10 bytes)");
  EXPECT_EQ(zg::LogEscapedText("ab\xc3\xa9", 3), "ab...(cut, 4 bytes)");
  // A megabyte of binary bytes costs the bound and the size.
  const std::string shown = zg::LogEscapedText(std::string(1 << 20, '\xff'), zg::kLogIdLimit);
  EXPECT_EQ(shown, [] {
    std::string escapes;
    for (std::size_t i = 0; i < zg::kLogIdLimit / 4; ++i) escapes += "\\xff";
    return escapes;
  }() + "...(cut, 1048576 bytes)");
  EXPECT_EQ(zg::LogEscapedText("", 8), "");
}

}  // namespace
