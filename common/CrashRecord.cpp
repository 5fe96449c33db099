/*
 * Converts the crash record to and from its fixed byte layout. Both directions use the same
 * offsets, and each number goes through the little-endian helpers, so struct padding and host byte
 * order play no part. The caller supplies a buffer of at least kCrashRecordSize bytes.
 */
#include "common/CrashRecord.h"

#include "platform/byte_order.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::size_t kProcessIdOffset = 0;
constexpr std::size_t kThreadIdOffset = 4;
constexpr std::size_t kPointersOffset = 8;
constexpr std::size_t kContainerIdOffset = 12;
constexpr std::size_t kTextOffset = 20;
// The text starts at 4 + 4 + 4 + 8 = 20, and 20 + 260 gives 280.
static_assert(kTextOffset + kCrashTextSize == kCrashRecordSize, "fields must fill the record");

using platform::LoadLe32;
using platform::LoadLe64;
using platform::StoreLe32;
using platform::StoreLe64;

}  // namespace

std::string CrashBlockName(std::int64_t container_id) {
  return "DmpSharedMemory" + std::to_string(container_id);
}

void EncodeCrashRecord(std::uint32_t process_id, std::uint32_t thread_id,
                       std::uint32_t exception_pointers, std::int64_t container_id,
                       const char* text, std::size_t text_length, unsigned char* out) {
  StoreLe32(out + kProcessIdOffset, process_id);
  StoreLe32(out + kThreadIdOffset, thread_id);
  StoreLe32(out + kPointersOffset, exception_pointers);
  StoreLe64(out + kContainerIdOffset, static_cast<std::uint64_t>(container_id));
  // A length of 259 is kept whole, while 260 or more is cut to 259, so the last byte is always a
  // NUL.
  const std::size_t kept = text == nullptr ? 0
                           : text_length < kCrashTextSize ? text_length
                                                          : kCrashTextSize - 1;
  for (std::size_t i = 0; i < kCrashTextSize; ++i) {
    // Zeros fill the whole rest of the field, so no earlier bytes of the buffer remain in it.
    out[kTextOffset + i] = i < kept ? static_cast<unsigned char>(text[i]) : 0;
  }
}

CrashRecord DecodeCrashRecord(const unsigned char* in) {
  CrashRecord record;
  record.process_id = LoadLe32(in + kProcessIdOffset);
  record.thread_id = LoadLe32(in + kThreadIdOffset);
  record.exception_pointers = LoadLe32(in + kPointersOffset);
  record.container_id = static_cast<std::int64_t>(LoadLe64(in + kContainerIdOffset));
  // The search is bounded by the field, so a text without a NUL yields 260 bytes and nothing
  // beyond the record is read.
  std::size_t length = 0;
  while (length < kCrashTextSize && in[kTextOffset + length] != 0) ++length;
  record.text.assign(reinterpret_cast<const char*>(in + kTextOffset), length);
  return record;
}

}  // namespace Zephorama::GAMESERVER
