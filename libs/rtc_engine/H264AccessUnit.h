#pragma once
// What the engine reads of an H.264 access unit (Annex B byte stream) before
// it is packetised: the encoder's end-of-picture trailer, which belongs to
// the agent and not to the stream, and the profile and level its sequence
// parameter set names.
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

// The "profile-level-id" (six lower-case hex digits: profile_idc, the
// constraint flags, level_idc) of the first sequence parameter set in the
// access unit; nothing when it holds none.
std::optional<std::string> ProfileLevelIdOf(const std::uint8_t* data, std::size_t size);

}  // namespace jq
