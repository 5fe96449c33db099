#pragma once
// Named shared memory shared with other processes: shm_open("/" + name) with
// mode 0600. A "Global\" or "Local\" prefix of a system name is dropped.
#include <cstddef>
#include <string>
#include <string_view>

namespace Zephorama::platform {

// A mapped block: its address and its size in bytes (the whole object).
struct SharedMemoryBlock {
  void* address = nullptr;
  std::size_t size = 0;

  bool IsMapped() const { return address != nullptr; }
};

// The object name for shm_open: "/" + name without a namespace prefix.
std::string SharedMemoryObjectName(std::string_view name);

// Maps the whole of an existing block for reading and writing; never creates
// it. False (block untouched) when it does not exist, is empty or cannot be
// mapped.
bool OpenSharedMemory(std::string_view name, SharedMemoryBlock& block);

// Creates (or opens) the block with exactly `size` bytes and maps it.
bool CreateSharedMemory(std::string_view name, std::size_t size, SharedMemoryBlock& block);

// Unmaps the block; the block becomes empty.
void CloseSharedMemory(SharedMemoryBlock& block);

// Removes the name; mappings that exist stay valid.
bool RemoveSharedMemory(std::string_view name);

}  // namespace Zephorama::platform
