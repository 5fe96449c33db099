#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zephorama::platform {

namespace {

constexpr mode_t kBlockMode = 0600;

bool MapDescriptor(int fd, std::size_t size, SharedMemoryBlock& block) {
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return false;
  block.address = address;
  block.size = size;
  return true;
}

}  // namespace

std::string SharedMemoryObjectName(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  return "/" + std::string(name);
}

bool OpenSharedMemory(std::string_view name, SharedMemoryBlock& block) {
  const int fd = ::shm_open(SharedMemoryObjectName(name).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat status {};
  bool mapped = false;
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    mapped = MapDescriptor(fd, static_cast<std::size_t>(status.st_size), block);
  }
  ::close(fd);  // the mapping keeps the object
  return mapped;
}

bool CreateSharedMemory(std::string_view name, std::size_t size, SharedMemoryBlock& block) {
  if (size == 0) return false;
  const int fd =
      ::shm_open(SharedMemoryObjectName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kBlockMode);
  if (fd < 0) return false;
  const bool mapped = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                      MapDescriptor(fd, size, block);
  ::close(fd);
  return mapped;
}

void CloseSharedMemory(SharedMemoryBlock& block) {
  if (block.address != nullptr) ::munmap(block.address, block.size);
  block = SharedMemoryBlock{};
}

bool RemoveSharedMemory(std::string_view name) {
  return ::shm_unlink(SharedMemoryObjectName(name).c_str()) == 0;
}

}  // namespace Zephorama::platform
