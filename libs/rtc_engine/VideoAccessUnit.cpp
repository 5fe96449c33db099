#include "libs/rtc_engine/VideoAccessUnit.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace jq {

namespace {

constexpr std::uint8_t kH264NalSps = 7;
constexpr std::uint8_t kH265NalSps = 33;

// The offset of the first NAL unit whose type (read by `type_of` from its
// first header byte) is `wanted`, behind a start code (00 00 01; the 4-byte
// form ends the same way).
template <class TypeOf>
std::optional<std::size_t> FirstNalOf(const std::uint8_t* data, std::size_t size, std::uint8_t wanted,
                                      TypeOf type_of) {
  if (data == nullptr) return std::nullopt;
  for (std::size_t at = 0; at + 3 < size; ++at) {
    if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1 && type_of(data[at + 3]) == wanted) return at + 3;
  }
  return std::nullopt;
}

// Up to `count` bytes of the NAL unit's payload from `from`, without its
// emulation-prevention bytes (00 00 03 -> 00 00); it ends at the next start
// code.
std::vector<std::uint8_t> Unescaped(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  int zeros = 0;
  for (std::size_t at = from; at < size && bytes.size() < count; ++at) {
    if (zeros >= 2 && data[at] == 3) {
      zeros = 0;
      continue;
    }
    if (zeros >= 2 && data[at] <= 2) break;  // the next start code
    zeros = data[at] == 0 ? zeros + 1 : 0;
    bytes.push_back(data[at]);
  }
  return bytes;
}

}  // namespace

std::size_t SizeWithoutEncoderTrailer(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kTrailer = sizeof kEncoderTrailer;
  if (data == nullptr || size < kTrailer) return size;
  return std::memcmp(data + size - kTrailer, kEncoderTrailer, kTrailer) == 0 ? size - kTrailer : size;
}

std::optional<std::string> ProfileLevelIdOf(const std::uint8_t* data, std::size_t size) {
  const auto sps = FirstNalOf(data, size, kH264NalSps, [](std::uint8_t header) { return header & 0x1F; });
  if (!sps) return std::nullopt;
  // profile_idc, the constraint flags and level_idc follow the one-byte header.
  const std::vector<std::uint8_t> fields = Unescaped(data, size, *sps + 1, 3);
  if (fields.size() < 3) return std::nullopt;
  char text[7];
  std::snprintf(text, sizeof text, "%02x%02x%02x", fields[0], fields[1], fields[2]);
  return std::string(text);
}

std::optional<H265ProfileTierLevel> H265ProfileTierLevelOf(const std::uint8_t* data, std::size_t size) {
  const auto sps = FirstNalOf(data, size, kH265NalSps, [](std::uint8_t header) { return (header >> 1) & 0x3F; });
  if (!sps) return std::nullopt;
  // After the two-byte header: the parameter-set ids and sub-layer count
  // (one byte), then profile_tier_level: profile space, tier and profile
  // (one byte), 32 compatibility flags, 48 constraint bits, the level.
  const std::vector<std::uint8_t> fields = Unescaped(data, size, *sps + 2, 13);
  if (fields.size() < 13) return std::nullopt;
  H265ProfileTierLevel profile;
  profile.tier_flag = (fields[1] >> 5) & 1;
  profile.profile_id = fields[1] & 0x1F;
  profile.level_id = fields[12];
  return profile;
}

std::string H264FormatParameters(const std::string& profile_level_id) {
  return "profile-level-id=" + profile_level_id + ";level-asymmetry-allowed=1";
}

std::string H265FormatParameters(const H265ProfileTierLevel& profile) {
  return "profile-id=" + std::to_string(profile.profile_id) + ";tier-flag=" + std::to_string(profile.tier_flag) +
         ";level-id=" + std::to_string(profile.level_id);
}

}  // namespace jq
