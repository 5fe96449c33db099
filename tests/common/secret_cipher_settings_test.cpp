/*
 * Tests the process-wide holder of a cipher key and IV, filled by Set, by a settings file, or from
 * a default file on first use. Whatever the source, a pair is taken whole or refused whole, and a
 * refusal leaves the earlier pair in place. One fixture only provides files and leaves the holder
 * alone; the derived one clears the holder around each test. The first-use tests run in a child
 * process, since the holder of this process may have been used already.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/ConfigCipherSettings.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace zg = Zephorama::GAMESERVER;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The key has 32 characters and the IV 16, all letters and digits; the refused cases below are
// made by altering this pair.
const std::string kKey = "Zq7xK2mP9vL4nR8tW3yB6cF1hJ5dG0sA";
const std::string kIv = "Ve5rT8uI2oP4aS7d";
// A second valid pair, loaded before the refusal tests so that anything taken from a refused file
// would show.
const std::string kOtherKey = "00000000001111111111222222222233";
const std::string kOtherIv = "aaaaaaaaaabbbbbb";

// A temporary folder; the holder is left untouched so that a test can make
// its first use.
class CipherSettingsFile : public ::testing::Test {
 protected:
  // The variable belongs to the whole process and would otherwise point later tests at a deleted
  // folder.
  void TearDown() override { ::unsetenv("ZEB_SYSTEM_ROOT"); }

  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path path = folder_ / name;
    zeb_test::WriteFile(path, text);
    return path;
  }

  static bool Holds(const std::string& key, const std::string& iv) {
    const auto cipher = zg::ConfigCipherSettings::instance().Get();
    // An empty holder gives false, and so does a mix of one pair's key with another's IV.
    return cipher && cipher->key == key && cipher->iv == iv;
  }

  zeb_test::TempFolder temp_{"secret_settings"};
  const fs::path folder_ = temp_.path();
};

// Clears the holder before and after each test, because its content would otherwise carry over to
// the next one.
class CipherSettings : public CipherSettingsFile {
 protected:
  void SetUp() override {
    CipherSettingsFile::SetUp();
    zg::ConfigCipherSettings::instance().Clear();
  }
  void TearDown() override {
    zg::ConfigCipherSettings::instance().Clear();
    CipherSettingsFile::TearDown();
  }
};

}  // namespace

TEST_F(CipherSettings, SetAcceptsOnlyExactAsciiAlphanumerics) {
  auto& settings = zg::ConfigCipherSettings::instance();
  EXPECT_FALSE(settings.Get().has_value());
  ASSERT_TRUE(settings.Set(kKey, kIv));
  EXPECT_TRUE(Holds(kKey, kIv));

  // Each entry breaks one rule where it can. The punctuation case drops two characters and adds
  // two, so the length stays 32 and only the characters can be at fault; the two-byte letter
  // likewise keeps the IV at 16 bytes.
  const std::pair<std::string, std::string> refused[] = {
      {kKey.substr(1), kIv},               // 31 characters
      {kKey + "x", kIv},                   // 33
      {kKey, kIv.substr(1)},               // 15
      {kKey, kIv + "x"},                   // 17
      {kKey.substr(2) + "-_", kIv},        // punctuation
      {kKey.substr(1) + " ", kIv},         // blank
      {kKey, kIv.substr(2) + "\xc3\xa9"},  // non-ASCII letter (2 bytes)
      {std::string(31, 'a') + '\0', kIv},  // NUL
      {"", ""},
  };
  for (const auto& [key, iv] : refused) {
    EXPECT_FALSE(settings.Set(key, iv)) << key << " / " << iv;
    EXPECT_TRUE(Holds(kKey, kIv)) << "a refused Set changed the settings";
  }
}

TEST_F(CipherSettings, LoadsWellFormedFile) {
  // Mixes a comment, empty and blank lines, and both line endings, and puts iv before key, so
  // neither order nor line style may matter.
  const fs::path path = Write(
      "good.conf", "# configuration-value cipher\r\n\r\n  \niv=" + kIv + "\r\nkey=" + kKey + "\n");
  EXPECT_TRUE(zg::ConfigCipherSettings::instance().LoadFromFile(path));
  EXPECT_TRUE(Holds(kKey, kIv));
}

TEST_F(CipherSettings, RefusesMalformedFilesWhole) {
  ASSERT_TRUE(zg::ConfigCipherSettings::instance().Set(kOtherKey, kOtherIv));
  const std::pair<const char*, std::string> cases[] = {
      {"iv missing", "key=" + kKey + "\n"},
      {"key missing", "iv=" + kIv + "\n"},
      {"empty file", ""},
      {"only comments", "# key=" + kKey + "\n"},
      {"repeated key", "key=" + kKey + "\nkey=" + kKey + "\niv=" + kIv + "\n"},
      {"unknown name", "key=" + kKey + "\niv=" + kIv + "\nmode=cbc\n"},
      {"blanks around '='", "key = " + kKey + "\niv=" + kIv + "\n"},
      {"upper-case name", "KEY=" + kKey + "\niv=" + kIv + "\n"},
      {"short key", "key=" + kKey.substr(1) + "\niv=" + kIv + "\n"},
      {"bad iv character", "key=" + kKey + "\niv=" + kIv.substr(1) + "+\n"},
      {"trailing blank", "key=" + kKey + " \niv=" + kIv + "\n"},
  };
  for (const auto& [name, text] : cases) {
    // Each case overwrites the same file, so nothing of the case before remains in it.
    EXPECT_FALSE(zg::ConfigCipherSettings::instance().LoadFromFile(Write("bad.conf", text)))
        << name;
    // A loader that stored the key on reading it and then met a bad iv would fail here.
    EXPECT_TRUE(Holds(kOtherKey, kOtherIv)) << name << ": a refused file changed the settings";
  }
  EXPECT_FALSE(zg::ConfigCipherSettings::instance().LoadFromFile(folder_ / "missing.conf"));
  // A folder in place of a file must be refused just like a missing one.
  EXPECT_FALSE(zg::ConfigCipherSettings::instance().LoadFromFile(folder_));
  EXPECT_TRUE(Holds(kOtherKey, kOtherIv));
}

TEST_F(CipherSettingsFile, DefaultFileLiesBesideTheContainerFile) {
  ::setenv("ZEB_SYSTEM_ROOT", folder_.c_str(), 1);
  // The path follows the environment variable set just above.
  EXPECT_EQ(zg::ConfigCipherSettings::DefaultFilePath(), folder_ / "qz-config/config_cipher.conf");
}

// The holder's first use happens in a fresh process (the threadsafe death-test
// style re-runs this test alone), where the default file is read.
TEST_F(CipherSettingsFile, FirstUseLoadsTheDefaultFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("ZEB_SYSTEM_ROOT", folder_.c_str(), 1);
  Write("qz-config/config_cipher.conf", "key=" + kKey + "\niv=" + kIv + "\n");
  // The child passes its verdict as its exit code. It removes the folder itself because std::exit
  // skips the fixture's destructor.
  EXPECT_EXIT(
      {
        const auto cipher = zg::ConfigCipherSettings::instance().Get();
        const bool loaded = cipher && cipher->key == kKey && cipher->iv == kIv;
        fs::remove_all(folder_);
        std::exit(loaded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CipherSettingsFile, RefusedDefaultFileIsReportedWithoutTheKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("ZEB_SYSTEM_ROOT", folder_.c_str(), 1);
  // The key is well formed and only the iv is too short, so a message quoting the file's content
  // could show a real key.
  Write("qz-config/config_cipher.conf", "key=" + kKey + "\niv=short\n");
  // The matcher reads the child's error output: the refusal must be reported there and the key
  // must not appear. Exit code 0 shows that the good key was not kept without its iv.
  EXPECT_EXIT(
      {
        const bool empty = !zg::ConfigCipherSettings::instance().Get().has_value();
        fs::remove_all(folder_);
        std::exit(empty ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(HasSubstr("[ZEB]Config cipher settings refused: "), Not(HasSubstr(kKey))));
}
