/*
 * Checks AES-256-CBC decryption and PKCS#7 fill handling against three sources: the NIST vectors,
 * cipher text made by OpenSSL, and hand-built fill bytes. In most tests EvpEncrypt produces the
 * input, Decrypt runs the routine, and the returned Outcome gathers the result, length, printed
 * text and output buffer for comparison. Length and output start with marker values, so a test can
 * tell "left alone" from "written". The last test instead goes through the process-wide cipher
 * settings, which it clears before and after use.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/Aes256Cbc.h"
#include "common/ConfigCipherSettings.h"

namespace zg = Zephorama::GAMESERVER;
using Bytes = std::vector<uint8_t>;

namespace {

// Compared with the whole captured standard output, so the message is expected once and without a
// line break. A bad length, a short output buffer, bad fill and unset settings all give this same
// text.
const char kFailText[] = "AES256_CBC_decrypt_buffer, pkcs7_padding_data_length failed!";
// Exactly 32 characters, with 16 in the IV below. Both go to the ciphers as bare pointers without
// a length, so a shorter string would be read past its end.
const std::string kKey = "Zq7xK2mP9vL4nR8tW3yB6cF1hJ5dG0sA";
const std::string kIv = "Ve5rT8uI2oP4aS7d";

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // Takes two digits per byte, so "603d" gives 0x60 and 0x3d; an odd last digit would be dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The pointer is valid only while the string lives, so it is used within the call that receives
// it.
const uint8_t* U8(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Reference encryption; without padding the plain text must be whole blocks.
Bytes EvpEncrypt(const Bytes& plain, const std::string& key, const std::string& iv, bool pad) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, U8(key), U8(iv)), 1);
  EVP_CIPHER_CTX_set_padding(context, pad ? 1 : 0);
  // Padding adds 1 to 16 bytes, so one spare block is enough: 20 plain bytes become 32, and a full
  // block of 16 becomes 32 as well.
  Bytes out(plain.size() + 16);
  int written = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptUpdate(context, out.data(), &written, plain.data(),
                              static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(context, out.data() + written, &tail), 1);
  EVP_CIPHER_CTX_free(context);
  // Cuts the spare room off. For 20 padded bytes the update writes 16 and the final call 16,
  // leaving 32.
  out.resize(static_cast<size_t>(written + tail));
  return out;
}

// Everything a caller can observe from one decryption, so that a failing call can be checked for
// side effects too.
struct Outcome {
  int32_t result;
  uint32_t plain_length;
  std::string printed;
  Bytes output;
};

Outcome Decrypt(const Bytes& input, uint32_t capacity = 4096, const std::string& key = kKey) {
  // 777 and 0xcc are markers: where they survive the call, the routine did not write the length or
  // that output byte.
  Outcome outcome{0, 777, "", Bytes(4096, 0xcc)};
  ::testing::internal::CaptureStdout();
  // The capacity is passed apart from the real buffer size of 4096. A test can therefore claim
  // less room and still look at the bytes beyond it without leaving the buffer.
  outcome.result = zg::aes256_cbc_decrypt_pkcs7(
      outcome.output.data(), capacity, outcome.plain_length, input.data(),
      static_cast<uint32_t>(input.size()), U8(key), U8(kIv));
  outcome.printed = ::testing::internal::GetCapturedStdout();
  return outcome;
}

const char kNistKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kNistIv[] = "000102030405060708090a0b0c0d0e0f";
const char kNistCipher[] =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
const char kNistPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

}  // namespace

// NIST SP 800-38A F.2.6, in one call and split across calls (the chaining
// block must carry over).
TEST(Aes256Cbc, NistDecryptionVectors) {
  const Bytes key = FromHex(kNistKey), iv = FromHex(kNistIv), plain = FromHex(kNistPlain);
  Bytes buffer = FromHex(kNistCipher);
  zg::aes256_context context;
  zg::AES256_init_ctx_iv(&context, key.data(), iv.data());
  zg::AES256_CBC_decrypt_buffer(&context, buffer.data(), 64);
  EXPECT_EQ(buffer, plain);

  // Decryption works in place and moves the chaining block on, so both the cipher text and the
  // context have to be set up again before the second run.
  buffer = FromHex(kNistCipher);
  zg::AES256_init_ctx_iv(&context, key.data(), iv.data());
  zg::AES256_CBC_decrypt_buffer(&context, buffer.data(), 16);
  // This call begins at the second block, which is chained with the first cipher block. The buffer
  // no longer holds that block, only its plain text, so it must come from the context.
  zg::AES256_CBC_decrypt_buffer(&context, buffer.data() + 16, 48);
  EXPECT_EQ(buffer, plain);
}

TEST(Aes256Cbc, TrailingPartialBlockIsNotTouched) {
  const Bytes key = FromHex(kNistKey), iv = FromHex(kNistIv), cipher = FromHex(kNistCipher);
  Bytes buffer(cipher.begin(), cipher.begin() + 40);  // two blocks and 8 stray bytes
  zg::aes256_context context;
  zg::AES256_init_ctx_iv(&context, key.data(), iv.data());
  zg::AES256_CBC_decrypt_buffer(&context, buffer.data(), 40);
  // 64 hex digits are the first 32 plain bytes, the two whole blocks.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32),
            FromHex(std::string(kNistPlain).substr(0, 64)));
  // The cipher text is 64 bytes, so end - 24 is offset 40 and the range covers the 8 stray bytes
  // 32 to 39.
  EXPECT_EQ(Bytes(buffer.begin() + 32, buffer.end()),
            Bytes(cipher.begin() + 32, cipher.end() - 24));
}

TEST(Aes256Cbc, Pkcs7FillRules) {
  auto block = [](size_t size, uint8_t fill) { return Bytes(size, fill); };
  // Overwrites the last bytes without changing the length: 32 bytes with a tail of four 4s hold 28
  // data bytes.
  auto with_tail = [](Bytes bytes, const Bytes& tail) {
    std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size()));
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes buffer;
    uint32_t expected;
  };
  // 0 means both "bad fill" and "no data before the fill", so a caller cannot tell the two apart.
  // The odd lengths end in a fill byte of 1 that would otherwise be valid, so only the length can
  // refuse them.
  const Case cases[] = {
      {"15 data bytes and 0x01", with_tail(block(16, 'a'), {0x01}), 15},
      {"one block of pure fill", block(16, 0x10), 0},
      {"a data block and a fill block", with_tail(block(32, 'a'), Bytes(16, 0x10)), 16},
      {"four fill bytes", with_tail(block(32, 'a'), {4, 4, 4, 4}), 28},
      {"final byte 0", with_tail(block(16, 'a'), {0x00}), 0},
      {"final byte 17", with_tail(block(32, 'a'), {17}), 0},
      {"final byte 0xff", with_tail(block(32, 'a'), {0xff}), 0},
      {"fill bytes differ", with_tail(block(16, 'a'), {3, 2, 3}), 0},
      {"length 0", Bytes{}, 0},
      {"length 15", with_tail(block(15, 'a'), {1}), 0},
      {"length 17", with_tail(block(17, 'a'), {1}), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        zg::pkcs7_padding_data_length(c.buffer.data(), static_cast<uint32_t>(c.buffer.size()), 16),
        c.expected)
        << c.name;
  }
}

TEST(Aes256Cbc, DecryptsWhatOpenSslEncryptsWithPadding) {
  // The sizes lie around the block edges: 15 bytes give 16 of cipher text, 16 and 17 give 32, and
  // 4000 give 4016, still within the 4096-byte output.
  for (size_t size :
       {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{32}, size_t{100}, size_t{4000}}) {
    Bytes plain(size);
    // The bytes vary with position and size, so a misplaced or repeated block would not compare
    // equal.
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 31 + size);
    const Bytes cipher = EvpEncrypt(plain, kKey, kIv, true);
    const Outcome outcome = Decrypt(cipher);
    ASSERT_EQ(outcome.result, 0) << size;
    EXPECT_EQ(outcome.plain_length, size);
    EXPECT_EQ(Bytes(outcome.output.begin(), outcome.output.begin() + static_cast<long>(size)),
              plain);
    EXPECT_EQ(outcome.printed, "");
  }
}

// Fill cases carried through the real cipher: the plain blocks (fill included)
// are encrypted without padding, so our routine sees exactly these bytes.
TEST(Aes256Cbc, FillCheckAfterDecryption) {
  auto text = [](size_t size, const Bytes& tail) {
    Bytes bytes(size, 'k');
    std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size()));
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes plain;
    int32_t result;
    uint32_t length;
  };
  // A block of nothing but fill fails here because its data length of 0 is also the failure value.
  // The 777 in the failing rows requires the length argument to stay unchanged.
  const Case cases[] = {
      {"15 bytes", text(16, {0x01}), 0, 15},
      {"16 bytes and a fill block", text(32, Bytes(16, 0x10)), 0, 16},
      {"nothing but fill", Bytes(16, 0x10), -1, 777},
      {"final byte 0", text(16, {0x00}), -1, 777},
      {"final byte 17", text(32, {17}), -1, 777},
      {"unequal fill", text(16, {2, 3, 3}), -1, 777},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Decrypt(EvpEncrypt(c.plain, kKey, kIv, false));
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.plain_length, c.length) << c.name;
    EXPECT_EQ(outcome.printed, c.result == 0 ? "" : kFailText) << c.name;
  }
  // The NIST plain text is not padded: its last block ends in 0x10 after
  // other bytes, so the fill check refuses it.
  const Bytes nist = FromHex(kNistCipher);
  uint32_t length = 777;
  Bytes output(64);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(zg::aes256_cbc_decrypt_pkcs7(output.data(), 64, length, nist.data(), 64,
                                         FromHex(kNistKey).data(), FromHex(kNistIv).data()),
            -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kFailText);
  EXPECT_EQ(length, 777u);
}

TEST(Aes256Cbc, BadInputLengthsFailBeforeDecrypting) {
  const Bytes cipher = EvpEncrypt(Bytes(20, 'p'), kKey, kIv, true);  // 32 bytes
  // 15 and 17 are just off a block edge. 17 contains one whole block that could be decrypted, so
  // the untouched output shows that the length is checked first.
  for (size_t size : {size_t{0}, size_t{15}, size_t{17}}) {
    const Outcome outcome =
        Decrypt(Bytes(cipher.begin(), cipher.begin() + static_cast<long>(size)));
    EXPECT_EQ(outcome.result, -1) << size;
    EXPECT_EQ(outcome.printed, kFailText) << size;
    EXPECT_EQ(outcome.output, Bytes(4096, 0xcc)) << size << ": output was written";
  }
}

// The output capacity bounds the write: a longer input fails and leaves every
// byte alone, an input of exactly the capacity still decrypts.
TEST(Aes256Cbc, InputLongerThanTheOutputFailsWithoutWriting) {
  const Bytes cipher = EvpEncrypt(Bytes(40, 'p'), kKey, kIv, true);  // 48 bytes
  Outcome outcome = Decrypt(cipher, 32);
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.printed, kFailText);
  EXPECT_EQ(outcome.output, Bytes(4096, 0xcc));

  outcome = Decrypt(cipher, 48);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.plain_length, 40u);
  // The first byte past the stated capacity still holds its marker.
  EXPECT_EQ(outcome.output[48], 0xcc);
}

TEST(Aes256Cbc, WrongKeyFails) {
  const Bytes cipher = EvpEncrypt(Bytes(40, 'p'), kKey, kIv, true);
  // Also 32 characters long, so only its value is wrong. A wrong key can leave valid fill by
  // chance, roughly once in 256 tries; fixed inputs make this outcome the same on every run.
  const Outcome outcome = Decrypt(cipher, 4096, "WrongKeyWrongKeyWrongKeyWrongKey");
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.printed, kFailText);
  EXPECT_EQ(outcome.plain_length, 777u);
}

TEST(Aes256Cbc, PlainFormTakesTheConfiguredKey) {
  auto& settings = zg::ConfigCipherSettings::instance();
  const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes cipher = EvpEncrypt(plain, kKey, kIv, true);
  Bytes output(16);
  uint32_t length = 777;

  // Settings left by an earlier test would let the first call succeed, so they are emptied before
  // the failure is checked.
  settings.Clear();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(zg::aes256_cbc_decrypt_pkcs7(output.data(), 16, length, cipher.data(), 16), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kFailText);
  EXPECT_EQ(length, 777u);

  // The same cipher text and buffer now succeed, so the settings alone made the difference. Six
  // plain bytes fill one block of 16, exactly the output capacity.
  ASSERT_TRUE(settings.Set(kKey, kIv));
  EXPECT_EQ(zg::aes256_cbc_decrypt_pkcs7(output.data(), 16, length, cipher.data(), 16), 0);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + length), plain);
  settings.Clear();
}
