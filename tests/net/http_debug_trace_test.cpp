/*
 * Checks the text traced for HTTP traffic: credential masking is tried alone on header blocks,
 * then through the line builder, whose outgoing header line shows the same mask.
 */
#include "net/HttpDebugTrace.h"

#include <gtest/gtest.h>

namespace {

using namespace Zephorama::GAMESERVER;

// Names match whole and in either case, so x-token-hint stays readable. The blank before a masked
// value goes too, while the line end stays if there was one.
TEST(HttpDebugTraceTest, MasksOnlyCredentialHeaderValues) {
  const struct {
    const char* block;
    const char* masked;
  } cases[] = {
      {"GET / HTTP/1.1\r\nx-token:abc.def\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nx-token:***\r\nHost: h\r\n\r\n"},
      {"X-Token: abc\r\n", "X-Token:***\r\n"},
      {"Authorization: OSS id:sig\r\nProxy-Authorization: Basic x\r\n",
       "Authorization:***\r\nProxy-Authorization:***\r\n"},
      {"x-token-hint: shown\r\nAccept: */*\r\n", "x-token-hint: shown\r\nAccept: */*\r\n"},
      {"x-token:last-line-without-end", "x-token:***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretHeaders(c.block), c.masked) << c.block;
}

TEST(HttpDebugTraceTest, LinesPerKind) {
  EXPECT_EQ(HttpDebugTraceLine(HttpTraceKind::kHeaderIn, "HTTP/1.1 200 OK\r\n"),
            "[HEADER_IN]HTTP/1.1 200 OK\r\n\n");
  EXPECT_EQ(HttpDebugTraceLine(HttpTraceKind::kHeaderOut, "x-token:t\r\n"),
            "[HEADER_OUT]x-token:***\r\n\n");
  // Body data is traced as a size, not as text: secret=1 has 8 characters.
  EXPECT_EQ(HttpDebugTraceLine(HttpTraceKind::kDataOut, "secret=1"), "[DATA_OUT](8 bytes)\n");
  EXPECT_EQ(HttpDebugTraceLine(HttpTraceKind::kOther, "text"), std::nullopt);
}

}  // namespace
