// Base64url and the signed x-token: known answers with a fixed time and nonce.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/Base64Url.h"
#include "net/XToken.h"

namespace {

using namespace Zephorama::GAMESERVER;

// The explicit size lets zero bytes inside the string reach the encoder. An empty string passes
// length 0, which the encoder takes as "read up to the terminator", and still gives empty text.
std::string Encode(const std::string& bytes) {
  return Base64UrlEncode(kBase64UrlAlphabet, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size());
}

TEST(Base64UrlTest, NoPaddingAndUrlSafeAlphabet) {
  const struct {
    std::string bytes;
    // Worked case: FB FF is 11111011 11111111, which splits into 62, 63 and, padded with two zero
    // bits, 60, giving "-_8". The three zero bytes need the length given to std::string, or the
    // literal would end at its first byte.
    const char* encoded;
  } cases[] = {
      {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},  {"\xFB\xFF", "-_8"},   {std::string("\0\0\0", 3), "AAAA"},
      {"\xFF\xFF\xFE", "___-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.bytes), c.encoded) << c.encoded;
}

TEST(Base64UrlTest, LengthZeroReadsAZeroTerminatedText) {
  const unsigned char text[] = "foob";
  // Length 0 stops at the terminator, so the fifth array byte isn't encoded; a non-zero length
  // takes just that many bytes, and null with 0 gives empty text.
  EXPECT_EQ(Base64UrlEncode(kBase64UrlAlphabet, text, 0), "Zm9vYg");
  EXPECT_EQ(Base64UrlEncode(kBase64UrlAlphabet, text, 2), "Zm8");
  EXPECT_EQ(Base64UrlEncode(kBase64UrlAlphabet, nullptr, 0), "");
}

TEST(XTokenTest, KnownAnswer) {
  const XTokenClaims claims{"ak-1", "sk-secret", -1};
  // The expiry is 600 seconds after the moment, in milliseconds: (1700000000 + 600) * 1000 =
  // 1700000600000.
  const SigningMoment moment{1700000000, 1234};
  EXPECT_EQ(XTokenPayloadText(claims, moment),
            "{\"ak\":\"ak-1\",\"cid\":-1,\"exp\":1700000600000,\"nonce\":\"1234\"}\n");
  EXPECT_EQ(MakeJwtHS256(claims, moment),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9Cg."
            "eyJhayI6ImFrLTEiLCJjaWQiOi0xLCJleHAiOjE3MDAwMDA2MDAwMDAsIm5vbmNlIjoiMTIzNCJ9Cg."
            "du_bmvuuJPN44EU9lMomsrLh-0MWLfb8Ylv8ZLOOUq8");
}

TEST(XTokenTest, HeaderSegmentNeverChangesAndSecretStaysOut) {
  // The quotes in the key must come out escaped in the JSON, and the id is above 2147483647, so a
  // signed 32-bit conversion would spoil it.
  const XTokenClaims claims{"key \"id\"", "very-secret-key", 4200000001LL};
  const std::string token = MakeJwtHS256(claims, SigningMoment{1, 32767});
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9Cg");
  EXPECT_EQ(XTokenPayloadText(claims, SigningMoment{1, 32767}),
            "{\"ak\":\"key \\\"id\\\"\",\"cid\":4200000001,\"exp\":601000,\"nonce\":\"32767\"}\n");
  // The exact payload match above leaves no room for the secret as a claim; this looks for its
  // plain text in the finished token.
  EXPECT_EQ(token.find("very-secret-key"), std::string::npos);
  EXPECT_EQ(token.find('='), std::string::npos);
}

TEST(XTokenTest, SameSecondGivesTheSameNonce) {
  // Retried (bounded) in case the second changes between the two draws.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const SigningMoment first = CurrentSigningMoment();
    const SigningMoment second = CurrentSigningMoment();
    if (first.unix_seconds != second.unix_seconds) continue;
    EXPECT_EQ(first.nonce, second.nonce);
    EXPECT_GE(first.nonce, 0);
    EXPECT_LE(first.nonce, 32767);
    const XTokenClaims claims{"ak", "sk", 7};
    // With second and nonce equal, nothing else may vary, so two tokens made from the same claims
    // within one second are identical.
    EXPECT_EQ(MakeJwtHS256(claims, first), MakeJwtHS256(claims, second));
    return;
  }
  FAIL() << "the clock moved on at every attempt";
}

}  // namespace
