/*
 * Creates a named block for this user alone, or joins an existing one after checking it. Exclusive
 * creation is tried first, so one caller becomes the creator and sets the mode, then the size; a
 * joiner waits for the size, then checks owner, mode and size on the descriptor it holds. The
 * descriptor is closed on return, and the mapping keeps the memory alive.
 */
#include "platform/shared_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/unique_fd.h"

namespace Zephorama::platform {

// Defined with the shared memory mappings.
std::optional<SharedMemoryMapping> MapSharedDescriptor(int fd, std::size_t size);

namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kOthersRights = 077;
// With the 1 ms step, a joiner gives the creator about 0.1 s or more to set the size.
constexpr int kSizeWaits = 100;
constexpr std::chrono::milliseconds kSizeWaitStep{1};

SharedBlockResult Failure(SharedBlockError error, int system_error) {
  SharedBlockResult result;
  result.error = error;
  result.system_error = system_error;
  return result;
}

}  // namespace

SharedBlockResult OpenOwnerOnlySharedBlock(std::string_view name, std::size_t size) {
  if (size == 0) return Failure(SharedBlockError::kTooSmall, 0);
  const std::string object = SharedMemoryObjectName(name);
  bool created = true;
  UniqueFd fd(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly));
  if (!fd.valid() && errno == EEXIST) {
    created = false;
    fd.reset(::shm_open(object.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
  }
  if (!fd.valid()) return Failure(SharedBlockError::kOpenFailed, errno);
  if (created) {
    // The umask may have taken bits away, never added any; make it exact.
    if (::fchmod(fd.get(), kOwnerOnly) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      // Saved first, as shm_unlink may change errno. Removing the name keeps a half-made block
      // from being found by the next call.
      const int error = errno;
      ::shm_unlink(object.c_str());
      return Failure(SharedBlockError::kOpenFailed, error);
    }
  } else {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Failure(SharedBlockError::kOpenFailed, errno);
    // A block another process has just made may not have its size yet.
    for (int i = 0; i < kSizeWaits && status.st_size == 0; ++i) {
      std::this_thread::sleep_for(kSizeWaitStep);
      if (::fstat(fd.get(), &status) != 0) return Failure(SharedBlockError::kOpenFailed, errno);
    }
    // One bit for group or others is enough to refuse the block: 0640 & 077 leaves 040.
    if (status.st_uid != ::geteuid() || (status.st_mode & kOthersRights) != 0) {
      return Failure(SharedBlockError::kNotOwnerOnly, 0);
    }
    // A block still empty after the waits ends here too.
    if (status.st_size < static_cast<off_t>(size)) return Failure(SharedBlockError::kTooSmall, 0);
  }
  std::optional<SharedMemoryMapping> mapping = MapSharedDescriptor(fd.get(), size);
  if (!mapping) return Failure(SharedBlockError::kMapFailed, errno);
  SharedBlockResult result;
  result.block = SharedBlock{std::move(*mapping), created};
  return result;
}

}  // namespace Zephorama::platform
