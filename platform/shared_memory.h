#pragma once
// Named shared memory shared with other processes: shm_open("/" + name) with
// mode 0600. A "Global\" or "Local\" prefix of a system name is dropped.
#include <cstddef>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace Zephorama::platform {

// A mapped block (the whole object), owned: unmapped when the owner ends or
// on Reset. Move-only. Unmapping is async-signal-safe, so a crash handler
// may reset its mapping.
class SharedMemoryMapping {
 public:
  SharedMemoryMapping() = default;
  ~SharedMemoryMapping() { Reset(); }

  SharedMemoryMapping(const SharedMemoryMapping&) = delete;
  SharedMemoryMapping& operator=(const SharedMemoryMapping&) = delete;
  SharedMemoryMapping(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping& operator=(SharedMemoryMapping&& other) noexcept;

  void* address() const { return address_; }
  unsigned char* bytes() const { return static_cast<unsigned char*>(address_); }
  std::size_t size() const { return size_; }
  bool IsMapped() const { return address_ != nullptr; }

  // Unmaps now; the owner becomes empty.
  void Reset();

 private:
  friend std::optional<SharedMemoryMapping> MapSharedDescriptor(int fd, std::size_t size);
  SharedMemoryMapping(void* address, std::size_t size) : address_(address), size_(size) {}

  void* address_ = nullptr;
  std::size_t size_ = 0;
};

// The object name for shm_open: "/" + name without a namespace prefix.
std::string SharedMemoryObjectName(std::string_view name);

// Maps the whole of an existing block for reading and writing; never creates
// it. Nothing when it does not exist, is empty or cannot be mapped.
std::optional<SharedMemoryMapping> OpenSharedMemory(std::string_view name);

// Creates (or opens) the block with exactly `size` bytes and maps it.
std::optional<SharedMemoryMapping> CreateSharedMemory(std::string_view name, std::size_t size);

// A block with no name, owner-only: reachable only through its descriptor,
// which a child may inherit (close-on-exec until handed down on purpose).
struct AnonymousSharedMemory {
  UniqueFd descriptor;
  SharedMemoryMapping mapping;
};
// `cause` (when given) receives the system's reason for a failure.
std::optional<AnonymousSharedMemory> CreateAnonymousSharedMemory(std::string_view label, std::size_t size,
                                                                 std::error_code* cause = nullptr);

// Maps the whole block behind a descriptor this process was given.
std::optional<SharedMemoryMapping> MapSharedMemoryDescriptor(int fd);

// Removes the name; mappings that exist stay valid.
bool RemoveSharedMemory(std::string_view name);

}  // namespace Zephorama::platform
