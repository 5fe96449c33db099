#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/ConfigCipherSettings.h"
#include "common/SecretKeyDecrypt.h"

namespace zg = Zephorama::GAMESERVER;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kKey = "Zq7xK2mP9vL4nR8tW3yB6cF1hJ5dG0sA";
const std::string kIv = "Ve5rT8uI2oP4aS7d";

std::string EncryptToHex(const std::string& plain, const std::string& key = kKey,
                         bool upper = false) {
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(kIv.data());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, k, iv);
  Bytes out(plain.size() + 16);
  int written = 0, tail = 0;
  EVP_EncryptUpdate(context, out.data(), &written,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(context, out.data() + written, &tail);
  EVP_CIPHER_CTX_free(context);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < written + tail; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

class SecretKey : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zg::ConfigCipherSettings::instance().Set(kKey, kIv)); }
  void TearDown() override { zg::ConfigCipherSettings::instance().Clear(); }

  // Decrypts with the printed failure line kept out of the test output.
  static std::string Decrypt(const std::string& text) {
    ::testing::internal::CaptureStdout();
    std::string plain = zg::DecryptSecretKey(text);
    ::testing::internal::GetCapturedStdout();
    return plain;
  }
};

}  // namespace

TEST(HexToBytes, ReadsGroupsLikeABase16Conversion) {
  const std::pair<const char*, Bytes> cases[] = {
      {"", {}},
      {"0aff", {0x0a, 0xff}},
      {"ABcd", {0xab, 0xcd}},
      {"abc", {0xab, 0x0c}},    // odd length: the last group is one character
      {"1g2h", {0x01, 0x02}},   // reading stops inside a group at a non-digit
      {" f\t7", {0x0f, 0x07}},  // leading blanks
      {"-1+a", {0xff, 0x0a}},   // a sign; the low 8 bits of the number are kept
      {"0x", {0x00}},
      {"zz12", {}},        // no digit in the first group: nothing
      {"12zz34", {0x12}},  // the bytes gathered so far
      {"12- 34", {0x12}},  // a sign without a digit
      {"12 ", {0x12}},     // a lone blank at the end
      {"plain-key-text", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(zg::HexToBytes(text), expected) << '"' << text << '"';
  }
}

TEST_F(SecretKey, EncryptedValueDecrypts) {
  const std::string secret = "access/Secret+Key=2024";
  EXPECT_EQ(Decrypt(EncryptToHex(secret)), secret);
  EXPECT_EQ(Decrypt(EncryptToHex(secret, kKey, true)), secret);
  // Decrypted bytes may hold any value, NUL included.
  const std::string binary("a\0b\xff", 4);
  EXPECT_EQ(Decrypt(EncryptToHex(binary)), binary);
}

TEST_F(SecretKey, ValuesThatAreNotEncryptedUnderTheKeyGiveEmptyText) {
  const char* cases[] = {
      "PlainSecretKeyText",                // not hex at all
      "abcdef",                            // hex, not a whole block
      "abc",                               // odd length
      "0123456789abcdef0123456789abcdeg",  // last group not hex: 15 bytes
      "",
  };
  for (const char* text : cases) EXPECT_EQ(Decrypt(text), "") << '"' << text << '"';
  EXPECT_EQ(Decrypt(EncryptToHex("secret", "WrongKeyWrongKeyWrongKeyWrongKey")), "");
}

TEST_F(SecretKey, NoConfiguredKeyGivesEmptyText) {
  const std::string hex = EncryptToHex("secret");
  zg::ConfigCipherSettings::instance().Clear();
  EXPECT_EQ(Decrypt(hex), "");
}

// The decryption buffer holds 4096 bytes: a 4096-byte encrypted value still
// fits, a longer one is refused cleanly.
TEST_F(SecretKey, EncryptedValueOverTheBufferIsRefused) {
  const std::string fits(4095, 'f');  // 4096 bytes once padded
  EXPECT_EQ(Decrypt(EncryptToHex(fits)), fits);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(zg::DecryptSecretKey(EncryptToHex(std::string(4096, 'f'))), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "AES256_CBC_decrypt_buffer, pkcs7_padding_data_length failed!");
}
