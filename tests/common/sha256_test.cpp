/*
 * Compares SHA-256 and HMAC-SHA-256 with published digests and with OpenSSL, through the one-shot,
 * two-part and streaming calls. Small helpers turn strings into byte pointers and results into
 * lowercase hex, so a mismatch prints readably. Buffers prefilled with 0xee show whether a call
 * writes beyond the length it should. A streamed digest takes one init, zero or more updates and
 * one final, on a fresh context for each message.
 */
#include "common/Sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>
#include <vector>

namespace zg = Zephorama::GAMESERVER;

namespace {

// Writes the high four bits first and keeps leading zeros, so 0x0f becomes "0f" and the text has
// exactly two characters per byte.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// Borrows the string's storage. With a temporary, as in Bytes("key"), the pointer is valid only
// until the end of the full expression, so it may be passed to a call but not kept.
const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

std::string Sha256Hex(const std::string& message) {
  std::array<uint8_t, 32> digest{};
  zg::sha256(Bytes(message), static_cast<uint32_t>(message.size()), digest.data(), 32);
  return Hex(digest.data(), digest.size());
}

// Only the returned number of bytes is turned into hex, so a wrong return value fails the
// comparison just as a wrong digest does. The buffer holds 32 bytes, so a larger output_length
// relies on the cap that OutputLengthRule checks.
std::string HmacHex(const std::string& key, const std::string& data, uint32_t output_length) {
  std::array<uint8_t, 32> out{};
  const uint32_t written =
      zg::hmac_sha256(Bytes(key), static_cast<uint32_t>(key.size()), Bytes(data),
                      static_cast<uint32_t>(data.size()), out.data(), output_length);
  return Hex(out.data(), written);
}

}  // namespace

TEST(Sha256, FipsExamples) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the padding byte and the 8-byte length no longer fit in the first 64-byte block, so
  // a second block is needed.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 1000000 is 15625 whole blocks of 64, so the padding takes a block of its own.
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Streaming in uneven pieces (mixing direct whole-block transforms with
// buffered bytes) and every final-block fill length must match OpenSSL.
TEST(Sha256, StreamingMatchesOpenSslForAllTailLengths) {
  std::string message;
  // 37 is odd, so the low byte runs through all 256 values before it repeats, and neighbouring
  // blocks differ.
  for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 37 + 11);
  // Takes each length from 0 to 140, which covers every fill of a 64-byte block at least twice,
  // then steps by 23 up to 278.
  for (size_t length = 0; length <= message.size(); length += (length < 140 ? 1 : 23)) {
    unsigned char expected[32];
    EVP_Digest(message.data(), length, expected, nullptr, EVP_sha256(), nullptr);
    zg::sha256_context context;
    zg::sha256_init(&context);
    // The sizes fall below, at and above one block. For length 100 the updates take 3, 64, 1 and
    // then the remaining 32 bytes; for length 0 there is no update at all.
    const size_t pieces[] = {3, 64, 1, 70, 128, 5};
    size_t at = 0;
    for (size_t i = 0; at < length; ++i) {
      const size_t take = std::min(pieces[i % 6], length - at);
      zg::sha256_update(&context, Bytes(message) + at, static_cast<uint32_t>(take));
      at += take;
    }
    uint8_t digest[32];
    zg::sha256_final(&context, digest);
    EXPECT_EQ(Hex(digest, 32), Hex(expected, 32)) << length << " bytes";
  }
}

TEST(Sha256, OneShotOutputLengthAndConcatenation) {
  const std::string full = Sha256Hex("hello world");
  std::array<uint8_t, 40> out;
  out.fill(0xee);
  // Ten bytes asked for give the first 20 hex digits of the full digest, and the eleventh byte
  // must stay untouched.
  zg::sha256(Bytes("hello world"), 11, out.data(), 10);
  EXPECT_EQ(Hex(out.data(), 10), full.substr(0, 20));
  EXPECT_EQ(out[10], 0xee);

  out.fill(0xee);
  // Asking for 40 bytes still writes only the 32 of the digest.
  zg::sha256_concat(Bytes("hello "), 6, Bytes("world"), 5, out.data(), 40);
  EXPECT_EQ(Hex(out.data(), 32), full);
  EXPECT_EQ(out[32], 0xee);
  zg::sha256_concat(Bytes(""), 0, Bytes("hello world"), 11, out.data(), 32);
  EXPECT_EQ(Hex(out.data(), 32), full);
}

TEST(HmacSha256, Rfc4231TestCases) {
  // Longer than the 64-byte block, so these keys are hashed before use.
  const std::string aa131(131, '\xaa');
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  struct Case {
    std::string key, data;
    uint32_t length;
    const char* expected;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", 32,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", 32,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), 32,
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), 32,
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", 16, "a3b6167473100ee06e0c796c2955552b"},
      {aa131, "Test Using Larger Than Block-Size Key - Hash Key First", 32,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       32, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int number = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(HmacHex(c.key, c.data, c.length), c.expected) << "test case " << number++;
  }
}

TEST(HmacSha256, OutputLengthRule) {
  const std::string full = HmacHex("key", "data", 32);
  std::array<uint8_t, 100> out;
  // Nothing, a truncated result and more than a digest: the expected counts are 0, 16 and 32. The
  // array has 100 bytes, so even a call that wrongly filled all that was asked would stay inside
  // it and be caught by the 0xee check.
  for (uint32_t asked : {0u, 16u, 100u}) {
    out.fill(0xee);
    const uint32_t written = zg::hmac_sha256(Bytes("key"), 3, Bytes("data"), 4, out.data(), asked);
    const uint32_t expected = std::min(asked, 32u);
    EXPECT_EQ(written, expected) << asked;
    EXPECT_EQ(Hex(out.data(), written), full.substr(0, 2 * expected)) << asked;
    EXPECT_EQ(out[expected], 0xee) << "wrote past " << expected;
  }
  // A null output is accepted when no bytes are asked for.
  EXPECT_EQ(zg::hmac_sha256(Bytes("key"), 3, Bytes("data"), 4, nullptr, 0), 0u);
}

// 64 bytes is used as the key block unchanged, 65 is hashed first; empty data
// is an ordinary message. OpenSSL is the reference for all three.
TEST(HmacSha256, KeyAtAndPastTheBlockSizeAndEmptyData) {
  // The last pair leaves both key and data empty.
  for (const auto& [key_size, data] : std::vector<std::pair<size_t, std::string>>{
           {64, "payload"}, {65, "payload"}, {64, ""}, {0, ""}}) {
    std::string key;
    for (size_t i = 0; i < key_size; ++i) key += static_cast<char>(i * 7 + 1);
    unsigned char expected[32];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), expected,
         &size);
    EXPECT_EQ(HmacHex(key, data, 32), Hex(expected, size)) << key_size << " byte key";
  }
}
