/*
 * Checks file permissions at two moments: when a log file is created, and when an already existing
 * one is opened for logging. Creation leaves an existing file alone, so narrowing its mode is left
 * to the call on the open stream.
 */
#include "platform/log_file_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/files.h"
#include "support/temp_folder.h"

namespace {

namespace zp = Zephorama::platform;

// The mask drops the file type bits, so the all-ones value for a failed stat can't be mistaken for
// a mode.
unsigned ModeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ~0u;
  return info.st_mode & 07777;
}

TEST(LogFileMode, ANewLogFileIsCreatedForItsOwnerAndGroupOnly) {
  const zeb_test::TempFolder folder;
  const std::string path = folder / "agent.log";
  zp::CreateLogFile(path);
  const unsigned mode = ModeOf(path);
  ASSERT_NE(mode, ~0u);
  // The process's umask may take more away, never add.
  EXPECT_EQ(mode & ~zp::kLogFileMode, 0u) << std::oct << mode;
  // Without this, a mode of 0 would pass the check above.
  EXPECT_NE(mode & S_IRUSR, 0u) << std::oct << mode;
  EXPECT_EQ(zeb_test::ReadFile(path), "");
}

TEST(LogFileMode, AnExistingFileIsLeftAsItIsUntilOpenedForLogging) {
  const zeb_test::TempFolder folder;
  const std::string path = folder / "agent.log";
  zeb_test::WriteFile(path, "earlier lines\n");
  // Unlike creation, chmod ignores the umask, so the starting mode is exactly 0666.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  zp::CreateLogFile(path);
  EXPECT_EQ(ModeOf(path), 0666u);
  EXPECT_EQ(zeb_test::ReadFile(path), "earlier lines\n");

  // Append mode keeps the earlier lines, which must survive the change of mode.
  std::FILE* file = std::fopen(path.c_str(), "a");
  ASSERT_NE(file, nullptr);
  zp::RestrictToLogFileMode(file);
  std::fclose(file);
  EXPECT_EQ(ModeOf(path), zp::kLogFileMode);
  EXPECT_EQ(zeb_test::ReadFile(path), "earlier lines\n");
}

TEST(LogFileMode, WithoutAFolderOrAFileNothingHappens) {
  const zeb_test::TempFolder folder;
  // The parent folder doesn't exist; creation must neither make it nor throw.
  const std::string path = folder.File("missing/agent.log");
  zp::CreateLogFile(path);
  EXPECT_EQ(ModeOf(path), ~0u);
  zp::RestrictToLogFileMode(nullptr);
}

}  // namespace
