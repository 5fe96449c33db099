/*
 * Runs valid and broken byte sequences through the UTF-8 check and the narrow conversion, which
 * must agree on what is acceptable.
 */
#include "platform/text_encoding.h"

#include <gtest/gtest.h>

namespace zp = Zephorama::platform;

TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xE6\xB8\xB8\xE6\x88\x8F", true},   // two CJK characters
      {"\xF0\x9F\x8E\xAE", true},           // four-byte sequence
      {"\xC3", false},                      // cut sequence
      {"\xC0\xAF", false},                  // overlong '/'
      {"\xE0\x80\xAF", false},              // overlong three-byte
      {"\xED\xA0\x80", false},              // surrogate half
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"a\xFFz", false},
      {"\x80", false},                      // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zp::IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    // The conversion gives nullopt for exactly the texts that the check rejects, with no
    // replacement characters.
    EXPECT_EQ(zp::ToNarrowCodePage(c.text).has_value(), c.valid);
  }
  // Valid text comes back byte for byte, with the backslash before the three-byte character
  // intact.
  EXPECT_EQ(*zp::ToNarrowCodePage("D:\\\xE6\xB8\xB8"), "D:\\\xE6\xB8\xB8");
}
