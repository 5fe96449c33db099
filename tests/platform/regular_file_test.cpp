// Files that must be ordinary files: FIFOs, devices and folders are refused
// without blocking or reading, and reads stop at their size limit.
#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_folder.h"

namespace zp = Zephorama::platform;
namespace fs = std::filesystem;

namespace {

// Gives a test its own temporary folder, in which Write and Path turn a bare name into a full
// path.
class RegularFileTest : public ::testing::Test {
 protected:
  // Returns the path so that a file can be made right inside the call that reads it.
  std::string Write(const std::string& name, const std::string& content) const {
    zeb_test::WriteFile(Path(name), content);
    return Path(name);
  }
  std::string Path(const std::string& name) const { return folder_.File(name); }

  zeb_test::TempFolder folder_{"zeb-regular"};
};

TEST_F(RegularFileTest, OnlyRegularFilesOpen) {
  Write("plain", "abc");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // Links are followed and the target decides: the link to /dev/zero is refused, while the one to
  // the plain file opens.
  fs::create_symlink("/dev/zero", Path("zero-link"));
  fs::create_symlink(Path("plain"), Path("plain-link"));
  fs::create_directory(Path("folder"));
  struct Case {
    std::string path;
    zp::RegularFileStatus status;
  };
  // A path that goes on below a plain file, as in the last case, counts as missing and not as a
  // file of the wrong kind.
  const Case cases[] = {
      {Path("plain"), zp::RegularFileStatus::kOpen},
      {Path("plain-link"), zp::RegularFileStatus::kOpen},
      {Path("fifo"), zp::RegularFileStatus::kNotRegular},  // would block without a writer
      {Path("zero-link"), zp::RegularFileStatus::kNotRegular},
      {"/dev/zero", zp::RegularFileStatus::kNotRegular},
      {Path("folder"), zp::RegularFileStatus::kNotRegular},
      {Path("missing"), zp::RegularFileStatus::kMissing},
      {Path("plain") + "/below", zp::RegularFileStatus::kMissing},
  };
  for (const Case& c : cases) {
    zp::RegularFile file(c.path);
    EXPECT_EQ(file.status(), c.status) << c.path;
    EXPECT_EQ(file.IsOpen(), c.status == zp::RegularFileStatus::kOpen) << c.path;
  }
}

TEST_F(RegularFileTest, ReadsTheWholeFileUpToItsLimit) {
  const std::string path = Write("data", std::string(1000, 'x') + "end");
  // The file has 1000 + 3 = 1003 bytes. A limit of exactly that size is enough, and 1002 is one
  // too few.
  zp::FileContent exact = zp::ReadRegularFile(path, 1003);
  EXPECT_EQ(exact.status, zp::FileReadStatus::kOk);
  EXPECT_EQ(exact.bytes, std::string(1000, 'x') + "end");
  zp::FileContent over = zp::ReadRegularFile(path, 1002);
  EXPECT_EQ(over.status, zp::FileReadStatus::kTooLarge);
  // Content over the limit is not handed out in part.
  EXPECT_TRUE(over.bytes.empty());
  EXPECT_EQ(zp::ReadRegularFile(Write("empty", ""), 0).status, zp::FileReadStatus::kOk);
  // The device never runs out of bytes, so the status shows that it was refused for its kind and
  // not for its size.
  EXPECT_EQ(zp::ReadRegularFile("/dev/zero", 1 << 20).status, zp::FileReadStatus::kNotRegular);
  EXPECT_EQ(zp::ReadRegularFile(Path("none"), 10).status, zp::FileReadStatus::kMissing);
}

TEST_F(RegularFileTest, MovedHandleKeepsReading) {
  zp::RegularFile first(Write("moved", "hello"));
  zp::RegularFile second(std::move(first));
  // After the move the file belongs to second alone, and first reports itself closed.
  EXPECT_FALSE(first.IsOpen());
  char buffer[16];
  EXPECT_EQ(second.Read(buffer, sizeof(buffer)), 5);
  // Zero marks the end of the file; the size below still counts all 5 bytes after they have been
  // read.
  EXPECT_EQ(second.Read(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(second.Size(), 5u);
}

}  // namespace
