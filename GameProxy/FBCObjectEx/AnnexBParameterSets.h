#pragma once
// How many leading bytes of an Annex-B access unit are its parameter sets
// (H.264 SPS and PPS; HEVC VPS, SPS and PPS).
#include <cstddef>
#include <cstdint>

namespace Zephorama::GAMESERVER {

std::size_t ParameterSetsLength(const std::uint8_t* data, std::size_t size, bool hevc);

}  // namespace Zephorama::GAMESERVER
