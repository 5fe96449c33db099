#pragma once
// What the engine reads of a video access unit (Annex B byte stream) before
// it is packetised: the encoder's end-of-picture trailer on H.264 frames,
// which belongs to the agent and not to the stream, and the profile and
// level the sequence parameter set names, as the offer's format parameters
// say them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace jq {

// The trailer the agent's encoder appends to every H.264 frame: a NAL unit
// of type 30 (reserved by RFC 6184, refused by strict receivers) holding
// "HSPICEND", then an empty NAL unit.
inline constexpr std::uint8_t kEncoderTrailer[18] = {0x00, 0x00, 0x00, 0x01, 0x1E, 'H',  'S',  'P',  'I',
                                                     'C',  'E',  'N',  'D',  0x00, 0x00, 0x00, 0x01, 0x00};

// The size of the access unit without the trailer at its end (the whole
// size when it has none).
std::size_t SizeWithoutEncoderTrailer(const std::uint8_t* data, std::size_t size);

// The H.264 "profile-level-id" (six lower-case hex digits: profile_idc, the
// constraint flags, level_idc) of the first sequence parameter set in the
// access unit; nothing when it holds none.
std::optional<std::string> ProfileLevelIdOf(const std::uint8_t* data, std::size_t size);

// The general profile, tier and level of the first H.265 sequence
// parameter set in the access unit; nothing when it holds none.
struct H265ProfileTierLevel {
  int profile_id = 0;
  int tier_flag = 0;
  int level_id = 0;
  bool operator==(const H265ProfileTierLevel& other) const {
    return profile_id == other.profile_id && tier_flag == other.tier_flag && level_id == other.level_id;
  }
};
std::optional<H265ProfileTierLevel> H265ProfileTierLevelOf(const std::uint8_t* data, std::size_t size);

// The offer's format parameters naming a stream's profile and level:
// RFC 6184's for H.264 (the peer may answer with the level it can take),
// RFC 7798's for H.265.
std::string H264FormatParameters(const std::string& profile_level_id);
std::string H265FormatParameters(const H265ProfileTierLevel& profile);

}  // namespace jq
