/*
 * Converts a crash report to a byte record of fixed layout and back. EncodeCrashRecord and
 * DecodeCrashRecord share the offsets below and move each number byte by byte, lowest byte first,
 * so the layout depends on neither struct padding nor the byte order of the machine. Both expect a
 * buffer of kCrashRecordSize bytes and do not check it.
 */
#include "main/CrashRecord.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::size_t kProcessIdOffset = 0;
constexpr std::size_t kThreadIdOffset = 4;
constexpr std::size_t kPointersOffset = 8;
// Eight bytes starting at 12, which is not a multiple of 8; bytewise access avoids an unaligned
// 64-bit read or write.
constexpr std::size_t kContainerIdOffset = 12;
constexpr std::size_t kTextOffset = 20;
static_assert(kTextOffset + kCrashTextSize == kCrashRecordSize, "fields must fill the record");

void PutLittleEndian(std::uint64_t value, std::size_t bytes, unsigned char* out) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t GetLittleEndian(const unsigned char* in, std::size_t bytes) {
  std::uint64_t value = 0;
  // Widened before the shift, since a byte promoted to int could not be shifted by 32 or more.
  for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::string CrashBlockName(std::int64_t container_id) {
  return "DmpSharedMemory" + std::to_string(container_id);
}

void EncodeCrashRecord(std::uint32_t process_id, std::uint32_t thread_id,
                       std::uint32_t exception_pointers, std::int64_t container_id,
                       const char* text, std::size_t text_length, unsigned char* out) {
  PutLittleEndian(process_id, 4, out + kProcessIdOffset);
  PutLittleEndian(thread_id, 4, out + kThreadIdOffset);
  PutLittleEndian(exception_pointers, 4, out + kPointersOffset);
  // A negative id survives the round trip: -1 is stored as eight 0xFF bytes and decodes to -1.
  PutLittleEndian(static_cast<std::uint64_t>(container_id), 8, out + kContainerIdOffset);
  // A null text counts as empty, and a text of kCrashTextSize bytes or more is cut to leave room
  // for one terminating zero.
  const std::size_t kept = text == nullptr ? 0
                           : text_length < kCrashTextSize ? text_length
                                                          : kCrashTextSize - 1;
  // Fills the whole field, so nothing of an earlier record stays behind the text.
  for (std::size_t i = 0; i < kCrashTextSize; ++i) {
    out[kTextOffset + i] = i < kept ? static_cast<unsigned char>(text[i]) : 0;
  }
}

CrashRecord DecodeCrashRecord(const unsigned char* in) {
  CrashRecord record;
  record.process_id = static_cast<std::uint32_t>(GetLittleEndian(in + kProcessIdOffset, 4));
  record.thread_id = static_cast<std::uint32_t>(GetLittleEndian(in + kThreadIdOffset, 4));
  record.exception_pointers = static_cast<std::uint32_t>(GetLittleEndian(in + kPointersOffset, 4));
  record.container_id = static_cast<std::int64_t>(GetLittleEndian(in + kContainerIdOffset, 8));
  // The bound keeps the scan inside the field even when the record holds no terminating zero.
  std::size_t length = 0;
  while (length < kCrashTextSize && in[kTextOffset + length] != 0) ++length;
  record.text.assign(reinterpret_cast<const char*>(in + kTextOffset), length);
  return record;
}

}  // namespace Zephorama::GAMESERVER
