/*
 * Opens shared memory blocks under one test name and checks who may reach them, how large they are
 * and whether two openings share bytes. Blocks come either from OpenOwnerOnlySharedBlock itself or
 * from Precreate, which plays another program that made the name first.
 */
#include "platform/shared_block.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

namespace zp = Zephorama::platform;

class SharedBlockTest : public ::testing::Test {
 protected:
  // A shared memory name outlasts its mappings, so it has to be removed before the next test uses
  // it.
  void TearDown() override { zp::RemoveSharedMemory(name_); }

  // Makes the name beforehand as another program would, with `mode` and `size`.
  void Precreate(mode_t mode, off_t size) {
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    // shm_open cuts the mode by the umask, so 0660 under a mask of 022 would arrive as 0640;
    // fchmod sets it exactly.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  std::string name_ = "zeb-shared-block-test-" + std::to_string(::getpid());
};

TEST_F(SharedBlockTest, ANewBlockIsZeroAndOwnerOnlyAndTheSecondOpenSeesItsBytes) {
  ::umask(0);  // the block must not follow a permissive umask
  zp::SharedBlockResult first = zp::OpenOwnerOnlySharedBlock(name_, 64);
  ::umask(022);
  ASSERT_TRUE(first.block);
  EXPECT_TRUE(first.block->created);
  struct stat status {};
  const int fd = ::shm_open(("/" + name_).c_str(), O_RDONLY, 0);
  ASSERT_EQ(::fstat(fd, &status), 0);
  ::close(fd);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(first.block->mapping.bytes()[i], 0);
  first.block->mapping.bytes()[63] = 0x5A;
  zp::SharedBlockResult second = zp::OpenOwnerOnlySharedBlock(name_, 64);
  ASSERT_TRUE(second.block);
  EXPECT_FALSE(second.block->created);
  // The byte was written through the first mapping, so finding it here shows that both share the
  // same memory.
  EXPECT_EQ(second.block->mapping.bytes()[63], 0x5A);
}

TEST_F(SharedBlockTest, ABlockOthersMayReachOrThatIsTooSmallIsRefused) {
  struct Case {
    mode_t mode;
    off_t size;
    zp::SharedBlockError error;
  };
  // The sizes differ from the 64 bytes asked for by one at most, so 63 tests the exact edge.
  for (const Case& c : {Case{0644, 64, zp::SharedBlockError::kNotOwnerOnly},
                        Case{0660, 64, zp::SharedBlockError::kNotOwnerOnly},
                        Case{0600, 63, zp::SharedBlockError::kTooSmall}}) {
    Precreate(c.mode, c.size);
    const zp::SharedBlockResult result = zp::OpenOwnerOnlySharedBlock(name_, 64);
    EXPECT_FALSE(result.block) << std::oct << c.mode;
    EXPECT_EQ(result.error, c.error) << std::oct << c.mode;
    // Precreate insists on a new name through O_EXCL and would fail in the next round if this one
    // were left.
    zp::RemoveSharedMemory(name_);
  }
  // A bigger block is mapped only as far as asked.
  Precreate(0600, 4096 * 2);
  const zp::SharedBlockResult bigger = zp::OpenOwnerOnlySharedBlock(name_, 100);
  ASSERT_TRUE(bigger.block);
  EXPECT_EQ(bigger.block->mapping.size(), 100u);
}

}  // namespace
