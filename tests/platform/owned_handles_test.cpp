// Move-only owners of descriptors and shared-memory mappings release what
// they own exactly once: at their end, on reset, or when moved onto.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "platform/shared_memory.h"
#include "platform/unique_fd.h"

namespace zp = Zephorama::platform;

namespace {

// A closed descriptor fails with EBADF; another error still counts as open. Numbers are reused, so
// ask before anything else opens a descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// True when the address lies inside one of the process's mappings.
bool IsMapped(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // A line starts with "begin-end" in hexadecimal, such as 7f00-7f10. Parsing stops at the first
    // character that isn't a hex digit, so the rest of the line does no harm, and the end address
    // itself is outside the range.
    const std::uintptr_t begin = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const std::uintptr_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    if (wanted >= begin && wanted < end) return true;
  }
  return false;
}

TEST(UniqueFd, ClosesOnceWhereverOwnershipEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    zp::UniqueFd read_end(fds[0]);
    zp::UniqueFd moved(std::move(read_end));
    // The emptied source must not close the descriptor when it is destroyed, as its number now
    // belongs to the new owner.
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    zp::UniqueFd write_end(fds[1]);
    moved = std::move(write_end);  // closes the read end
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_TRUE(IsOpen(fds[1]));
  }
  EXPECT_FALSE(IsOpen(fds[1]));

  ASSERT_EQ(::pipe(fds), 0);
  zp::UniqueFd kept(fds[0]);
  // Gives the number back without closing it, which leaves the explicit close below as the one
  // that counts.
  EXPECT_EQ(kept.release(), fds[0]);
  zp::UniqueFd other(fds[1]);
  other.reset();
  EXPECT_FALSE(IsOpen(fds[1]));
  EXPECT_TRUE(IsOpen(fds[0]));  // released: still ours to close
  ::close(fds[0]);
}

TEST(SharedMemoryMapping, SharesBytesByNameAndUnmapsAtItsEnd) {
  const std::string name = "Local\\zeb-owned-" + std::to_string(::getpid());
  // Clears a leftover from an earlier process with the same id; usually there is none, so the
  // result is ignored.
  zp::RemoveSharedMemory(name);
  std::optional<zp::SharedMemoryMapping> created = zp::CreateSharedMemory(name, 4096);
  ASSERT_TRUE(created);
  std::memcpy(created->bytes(), "hello", 5);
  std::optional<zp::SharedMemoryMapping> opened = zp::OpenSharedMemory(name);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 4096u);
  // Written through the first mapping and read through the second, which shows that both reach the
  // same memory.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->bytes()), 5), "hello");

  // Kept before the move, after which the source no longer has a mapping to ask.
  const void* address = opened->address();
  zp::SharedMemoryMapping holder = std::move(*opened);
  EXPECT_FALSE(opened->IsMapped());
  EXPECT_TRUE(IsMapped(address));
  holder = zp::SharedMemoryMapping();  // moved onto: unmaps
  EXPECT_FALSE(IsMapped(address));

  const void* first = created->address();
  created.reset();
  EXPECT_FALSE(IsMapped(first));
  // The name outlives both mappings, so removal still finds it; afterwards opening fails. Creation
  // with size 0 is refused.
  EXPECT_TRUE(zp::RemoveSharedMemory(name));
  EXPECT_FALSE(zp::OpenSharedMemory(name));
  EXPECT_FALSE(zp::CreateSharedMemory(name, 0));
}

}  // namespace
