/*
 * Loads version data from ELF files and checks the result code and the two texts read from it. One
 * input is the running test program itself; the others are written to a temporary folder, many of
 * them built in memory with a zeb_version section. Load comes first, and without a successful load
 * both getters return empty text.
 */
#include "common/FileVersionInfo.h"

#include <gtest/gtest.h>


#include "log_test_support.h"
#include "platform/system_paths.h"
#include "platform/version_elf_builder.h"

namespace zg = Zephorama::GAMESERVER;
using zeb_test::BuildElf64;
using zeb_test::VersionEntries;

namespace {

// Returns the path so that a case table can create its file in place.
std::string WriteFile(const zeb_test::TempFolder& folder, const std::string& name, const std::string& bytes) {
  const std::string path = folder.File(name);
  zeb_test::WriteFile(path, bytes);
  return path;
}

}  // namespace

TEST(FileVersionInfo, ReadsTheVersionBuiltIntoThisProgram) {
  zg::FileVersionInfo info;
  // The expected texts must match the version data built into this test program.
  ASSERT_EQ(info.Load(Zephorama::platform::ExecutablePath().string()), zg::FileVersionInfo::kLoaded);
  EXPECT_TRUE(info.IsLoaded());
  EXPECT_EQ(info.GetProductVersion(), ZEB_PROJECT_VERSION);
  EXPECT_EQ(info.GetFileDescription(), "common_tests");
}

TEST(FileVersionInfo, ResultCodesForFilesWithoutUsableVersions) {
  zeb_test::TempFolder folder;
  std::string garbled = BuildElf64({{"zeb_version", VersionEntries({"x=y"})}});
  // Points the section table to four times the file size, so a 1000-byte file would name offset
  // 4000, far past its end. The field is 8 bytes wide in ELF64.
  zeb_test::PutLittleEndian(garbled, zeb_test::kElfSectionTableOffsetField, garbled.size() * 4, 8);
  const struct {
    std::string path;
    int expected;
  } cases[] = {
      {WriteFile(folder, "notes.txt", "plain text\n"), zg::FileVersionInfo::kNoVersionInfo},
      {folder.File("missing.exe"), zg::FileVersionInfo::kFileMissing},
      // Headers that cannot be followed mean a version size of 0, not a failed read.
      {WriteFile(folder, "garbled", garbled), zg::FileVersionInfo::kNoVersionInfo},
      {WriteFile(folder, "truncated", BuildElf64({}).substr(0, 30)), zg::FileVersionInfo::kNoVersionInfo},
  };
  for (const auto& c : cases) {
    // A new object for each case, so no state carries over from the previous load.
    zg::FileVersionInfo info;
    EXPECT_EQ(info.Load(c.path), c.expected) << c.path;
    EXPECT_FALSE(info.IsLoaded());
    EXPECT_EQ(info.GetProductVersion(), "");
    EXPECT_EQ(info.GetFileDescription(), "");
  }
}

// The translation's two numbers joined name the table: 0804 03a8 selects 080403a8, so the 040904b0
// entry is passed over and the description absent from the chosen table is empty. A translation
// that cannot be parsed falls back to 040904b0, as a missing one does.
TEST(FileVersionInfo, TranslationChoosesTheStringTable) {
  zeb_test::TempFolder folder;
  const struct {
    std::vector<std::string> entries;
    const char* version;
    const char* description;
  } cases[] = {
      // No translation entry: language 0409 and code page 04b0.
      {{"\\StringFileInfo\\040904b0\\ProductVersion=3.1.4", "\\StringFileInfo\\040904b0\\FileDescription=Agent"},
       "3.1.4", "Agent"},
      {{"\\VarFileInfo\\Translation=0804 03a8", "\\StringFileInfo\\040904b0\\ProductVersion=wrong",
        "\\StringFileInfo\\080403a8\\ProductVersion=2.0"},
       "2.0", ""},
      {{"\\VarFileInfo\\Translation=garbage", "\\StringFileInfo\\040904b0\\ProductVersion=9"}, "9", ""},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file before loading it.
    const std::string path = WriteFile(folder, "file.elf", BuildElf64({{"zeb_version", VersionEntries(c.entries)}}));
    zg::FileVersionInfo info;
    ASSERT_EQ(info.Load(path), zg::FileVersionInfo::kLoaded);
    EXPECT_EQ(info.GetProductVersion(), c.version);
    EXPECT_EQ(info.GetFileDescription(), c.description);
  }
}

TEST(FileVersionInfo, NeverLoadedObjectGivesEmptyTexts) {
  zg::FileVersionInfo info;
  EXPECT_FALSE(info.IsLoaded());
  EXPECT_EQ(info.GetProductVersion(), "");
  EXPECT_EQ(info.GetFileDescription(), "");
}
