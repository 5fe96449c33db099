#include "libs/rtc_engine/H264AccessUnit.h"

#include <cstdio>
#include <cstring>

namespace jq {

namespace {

constexpr std::uint8_t kNalTypeMask = 0x1F;
constexpr std::uint8_t kNalSps = 7;

}  // namespace

std::size_t SizeWithoutEncoderTrailer(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kTrailer = sizeof kEncoderTrailer;
  if (data == nullptr || size < kTrailer) return size;
  return std::memcmp(data + size - kTrailer, kEncoderTrailer, kTrailer) == 0 ? size - kTrailer : size;
}

std::optional<std::string> ProfileLevelIdOf(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr) return std::nullopt;
  // After each start code (00 00 01, the 4-byte form ends the same way): the
  // NAL header, then profile_idc, the constraint flags and level_idc. None
  // of the three can hold an emulation-prevention byte: profile_idc is
  // never 0.
  for (std::size_t at = 0; at + 7 <= size; ++at) {
    if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1) continue;
    if ((data[at + 3] & kNalTypeMask) != kNalSps) continue;
    char text[7];
    std::snprintf(text, sizeof text, "%02x%02x%02x", data[at + 4], data[at + 5], data[at + 6]);
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace jq
