/*
 * Packs process names into a block and reads them back, moving 32-bit numbers byte by byte so that
 * neither the host's byte order nor the block's alignment matters. The writer checks its bounds
 * once, through the size function, so that sum and the writer's steps must stay in agreement.
 */
#include "GameProxy/GameProcessList.h"

#include <cstring>

namespace Zephorama::GAMESERVER {
namespace {

void PutUint32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t GetUint32(const unsigned char* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

}  // namespace

std::size_t GameProcessListSize(const std::vector<std::string>& names) {
  std::size_t size = kGameProcessListHeaderBytes;
  // For "a.exe" and "bc" the sum is 8 + 6 + 3 = 17 bytes.
  for (const std::string& name : names) size += name.size() + 1;
  return size;
}

ProcessListWrite WriteGameProcessListTo(unsigned char* block, std::size_t block_size,
                                        const std::vector<std::string>& names) {
  if (block == nullptr || GameProcessListSize(names) > block_size) return ProcessListWrite::kTooLong;
  PutUint32(block, static_cast<std::uint32_t>(names.size()));
  PutUint32(block + 4, 0);
  std::size_t offset = kGameProcessListHeaderBytes;
  for (const std::string& name : names) {
    std::memcpy(block + offset, name.data(), name.size());
    block[offset + name.size()] = 0;
    offset += name.size() + 1;
  }
  return ProcessListWrite::kWritten;
}

std::vector<std::string> ReadGameProcessList(const unsigned char* block, std::size_t block_size) {
  std::vector<std::string> names;
  if (block == nullptr || block_size < kGameProcessListHeaderBytes) return names;
  const std::uint32_t count = GetUint32(block);
  std::size_t offset = kGameProcessListHeaderBytes;
  // The count is read from the block and may exceed what it holds, so the offset ends the loop
  // too.
  for (std::uint32_t i = 0; i < count && offset < block_size; ++i) {
    // The search covers only the bytes left, so offset cannot pass block_size.
    const void* end = std::memchr(block + offset, 0, block_size - offset);
    if (end == nullptr) break;
    const std::size_t length = static_cast<const unsigned char*>(end) - (block + offset);
    names.emplace_back(reinterpret_cast<const char*>(block + offset), length);
    offset += length + 1;
  }
  return names;
}

}  // namespace Zephorama::GAMESERVER
