/*
 * Makes, opens and maps shared memory, named blocks through shm_open and nameless ones through
 * memfd_create. The ways to a mapping all end in MapSharedDescriptor and differ in where the
 * descriptor and size come from. Descriptors opened here for named blocks are closed on return,
 * while a nameless block hands its descriptor back beside the mapping.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <utility>

#include "platform/unique_fd.h"

namespace Zephorama::platform {

namespace {

constexpr mode_t kBlockMode = 0600;

}  // namespace

// The mapping keeps the object alive; the descriptor is closed by its owner.
std::optional<SharedMemoryMapping> MapSharedDescriptor(int fd, std::size_t size) {
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // mmap reports failure as MAP_FAILED, not null. Its errno is left in place for callers that
  // report the cause.
  if (address == MAP_FAILED) return std::nullopt;
  return SharedMemoryMapping(address, size);
}

SharedMemoryMapping::SharedMemoryMapping(SharedMemoryMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMemoryMapping& SharedMemoryMapping::operator=(SharedMemoryMapping&& other) noexcept {
  // Without this test, moving an object onto itself would unmap the block and leave the object
  // empty.
  if (this != &other) {
    Reset();
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SharedMemoryMapping::Reset() {
  if (address_ != nullptr) ::munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

std::string SharedMemoryObjectName(std::string_view name) {
  // At most one prefix goes: "Global\frames" becomes "/frames", but "Global\Local\frames" becomes
  // "/Local\frames". Case matters.
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  return "/" + std::string(name);
}

std::optional<SharedMemoryMapping> OpenSharedMemory(std::string_view name) {
  const UniqueFd fd(::shm_open(SharedMemoryObjectName(name).c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  struct stat status {};
  // A block made but not yet sized has size 0, which mmap refuses.
  if (::fstat(fd.get(), &status) != 0 || status.st_size <= 0) return std::nullopt;
  return MapSharedDescriptor(fd.get(), static_cast<std::size_t>(status.st_size));
}

std::optional<SharedMemoryMapping> CreateSharedMemory(std::string_view name, std::size_t size) {
  if (size == 0) return std::nullopt;
  // Without O_EXCL an existing block is taken too and resized below: the bytes that fit stay, and
  // growth reads as zero. The mode counts only for a new block.
  const UniqueFd fd(
      ::shm_open(SharedMemoryObjectName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kBlockMode));
  if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return std::nullopt;
  return MapSharedDescriptor(fd.get(), size);
}

std::optional<AnonymousSharedMemory> CreateAnonymousSharedMemory(std::string_view label, std::size_t size,
                                                                 std::error_code* cause) {
  const auto fail = [cause](int error) -> std::optional<AnonymousSharedMemory> {
    if (cause != nullptr) *cause = std::error_code(error, std::generic_category());
    return std::nullopt;
  };
  if (size == 0) return fail(EINVAL);
  // The label only helps debugging and need not be unique.
  UniqueFd fd(::memfd_create(std::string(label).c_str(), MFD_CLOEXEC));
  if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return fail(errno);
  std::optional<SharedMemoryMapping> mapping = MapSharedDescriptor(fd.get(), size);
  if (!mapping) return fail(errno);
  return AnonymousSharedMemory{std::move(fd), std::move(*mapping)};
}

std::optional<SharedMemoryMapping> MapSharedMemoryDescriptor(int fd) {
  struct stat status {};
  // The descriptor stays the caller's and is not closed here.
  if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size <= 0) return std::nullopt;
  return MapSharedDescriptor(fd, static_cast<std::size_t>(status.st_size));
}

bool RemoveSharedMemory(std::string_view name) {
  return ::shm_unlink(SharedMemoryObjectName(name).c_str()) == 0;
}

}  // namespace Zephorama::platform
