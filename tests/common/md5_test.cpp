/*
 * Checks the MD5 class against published digests and against OpenSSL, both for bytes passed in
 * memory and for files. The in-memory tests drive Init, Update and Final directly, while the file
 * tests go through DigestFile, which does the whole sequence in one call. The fixture gives each
 * file test its own temporary folder. Failure is told apart from an empty file by the result: an
 * empty text for failure, a full digest for zero bytes.
 */
#include "common/MD5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_folder.h"

using Zephorama::GAMESERVER::MD5;
namespace fs = std::filesystem;

namespace {

// Feeds the message in pieces of chunk bytes and returns the hex digest. An empty message makes no
// Update call, so Final works on the initial state alone. The chunk must not be zero, or the loop
// would not advance.
std::string DigestText(const std::string& message, size_t chunk) {
  MD5 md5;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  for (size_t at = 0; at < message.size(); at += chunk) {
    // The last piece may be shorter: 80 bytes in chunks of 63 go in as 63 and 17.
    md5.Update(bytes + at, static_cast<uint32_t>(std::min(chunk, message.size() - at)));
  }
  md5.Final();
  return md5.GetHexText();
}

// Independent reference digest, written as lower-case hex so that it compares directly with the
// class's text.
std::string OpenSslMd5(const std::vector<char>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char pair[3];
    // The zero padding keeps two digits for small bytes: 0x0a becomes "0a", not "a". The third
    // char of the buffer holds the terminator.
    std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

class Md5File : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& name, const std::vector<char>& bytes) {
    const fs::path path = folder_ / name;
    zeb_test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path.string();
  }

  // Must stay declared before folder_, which is initialised from it.
  zeb_test::TempFolder temp_{"md5_test"};
  const fs::path folder_ = temp_.path();
};

}  // namespace

// The RFC 1321 test suite, fed whole and in awkward pieces so that the
// block-buffer bookkeeping is exercised at every split.
TEST(Md5, Rfc1321TestSuite) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, expected] : cases) {
    // MD5 works on 64-byte blocks: 63 stops one byte short of a block, 64 fills it exactly, and
    // 1000 passes each message whole, the longest being 80 bytes.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{1000}}) {
      EXPECT_EQ(DigestText(message, chunk), expected) << '"' << message << "\" chunk " << chunk;
    }
  }
}

TEST(Md5, DigestBytesMatchTextAndObjectIsReusableAfterInit) {
  MD5 md5;
  md5.Update(reinterpret_cast<const uint8_t*>("abc"), 3);
  md5.Final();
  const uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(md5.GetDigest(), expected, 16), 0);

  // Without this the object would still hold the finished state of "abc"; after it the result must
  // be that of "a" alone.
  md5.Init();
  md5.Update(reinterpret_cast<const uint8_t*>("a"), 1);
  md5.Final();
  EXPECT_STREQ(md5.GetHexText(), "0cc175b9c0f1b6a831c399e269772661");
}

TEST_F(Md5File, FileDigestMatchesOpenSslAcrossBlockBoundaries) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(1321);
  // The sizes lie just below, at and just above 1024, with an empty file, a single byte, and 5420
  // bytes for several 1024-byte stretches plus a rest.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{5 * 1024 + 300}}) {
    std::vector<char> bytes(size);
    for (char& b : bytes) b = static_cast<char>(random());
    const std::string path = WriteFile("f" + std::to_string(size), bytes);
    MD5 md5;
    const std::string digest = md5.DigestFile(path.c_str());
    EXPECT_EQ(digest, OpenSslMd5(bytes)) << size << " bytes";
    // A second digest with the same object starts afresh.
    EXPECT_EQ(std::string(md5.DigestFile(path.c_str())), digest) << size << " bytes";
  }
}

TEST_F(Md5File, EmptyFileGivesTheEmptyMessageDigest) {
  const std::string path = WriteFile("empty", {});
  MD5 md5;
  // The file opens and ends at once, which is a success, so the text is the digest of no bytes and
  // not "".
  EXPECT_STREQ(md5.DigestFile(path.c_str()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Md5File, MissingFileGivesEmptyTextAndPrintedLine) {
  const std::string path = (folder_ / "missing").string();
  MD5 md5;
  ::testing::internal::CaptureStdout();
  // Building a string from the result needs a non-null pointer, so failure has to come back as an
  // empty text.
  const std::string digest = md5.DigestFile(path.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), path + " can't be opened\n");
  EXPECT_EQ(digest, "");
}

// A read error must not pass for the end of the file: /proc/self/mem is a
// regular file that opens, and reading its first page (never mapped) fails.
TEST_F(Md5File, ReadErrorGivesEmptyTextNotAPartialDigest) {
  const std::string file = WriteFile("ok", {'x'});
  MD5 md5;
  ASSERT_STRNE(md5.DigestFile(file.c_str()), "");  // earlier result must not linger
  ::testing::internal::CaptureStdout();
  const std::string digest = md5.DigestFile("/proc/self/mem");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "/proc/self/mem can't be read\n");
  EXPECT_EQ(digest, "");
  // The stored text must be cleared too, not just the returned one.
  EXPECT_STREQ(md5.GetHexText(), "");
}

// A folder, FIFO or device counts as a file that cannot be opened: a FIFO
// would block, a device such as /dev/zero would never end.
TEST_F(Md5File, SpecialFilesCannotBeOpened) {
  MD5 md5;
  // GetCapturedStdout ends the capture, so it is started anew for each path.
  for (const std::string& path : {folder_.string(), std::string("/dev/zero")}) {
    ::testing::internal::CaptureStdout();
    EXPECT_STREQ(md5.DigestFile(path.c_str()), "") << path;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), path + " can't be opened\n");
  }
}
