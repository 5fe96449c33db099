#pragma once
// The crash record that the crash handler leaves for an outside collector in
// the shared block "DmpSharedMemory<container id>": 280 bytes, little-endian,
// fixed-width fields written one by one.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

constexpr std::size_t kCrashTextSize = 260;  // NUL-terminated, zero-filled
constexpr std::size_t kCrashRecordSize = 4 + 4 + 4 + 8 + kCrashTextSize;
static_assert(kCrashRecordSize == 280, "the collector reads a 280-byte record");
// The agent clears this much of the block (as far as the block reaches)
// before it writes the record.
constexpr std::size_t kCrashClearedSize = 500;

struct CrashRecord {
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  // The address of the exception pointers in the agent's address space. The
  // field is 32 bits wide, so a 64-bit agent stores the low half.
  std::uint32_t exception_pointers = 0;
  std::int64_t container_id = 0;
  std::string text;  // at most kCrashTextSize - 1 bytes are kept
};

// "DmpSharedMemory" and the container id in decimal.
std::string CrashBlockName(std::int64_t container_id);

// Writes the record into out[0..kCrashRecordSize). Allocates nothing, so it
// may run inside a signal handler; `text` may be null.
void EncodeCrashRecord(std::uint32_t process_id, std::uint32_t thread_id,
                       std::uint32_t exception_pointers, std::int64_t container_id,
                       const char* text, std::size_t text_length, unsigned char* out);

CrashRecord DecodeCrashRecord(const unsigned char* in);

}  // namespace Zephorama::GAMESERVER
