/*
 * Walks an access unit from start code to start code and returns the offset of the first unit that
 * is not a parameter set, or the whole size when there is none.
 */
#include "GameProxy/FBCObjectEx/AnnexBParameterSets.h"

namespace Zephorama::GAMESERVER {

namespace {

// The offset of the next start code (00 00 01, or 00 00 00 01) at or after `from`; `size` when none.
std::size_t NextStartCode(const std::uint8_t* data, std::size_t size, std::size_t from) {
  for (std::size_t i = from; i + 2 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0) {
      if (data[i + 2] == 1) return i;
      // The scan meets a four-byte code at its first zero, so the returned offset includes that
      // zero.
      if (data[i + 2] == 0 && i + 3 < size && data[i + 3] == 1) return i;
    }
  }
  return size;
}

bool IsParameterSet(std::uint8_t header, bool hevc) {
  if (hevc) {
    const int type = (header >> 1) & 0x3F;
    return type == 32 || type == 33 || type == 34;
  }
  // The low five bits hold the type: 0x67 gives 7.
  const int type = header & 0x1F;
  return type == 7 || type == 8;
}

}  // namespace

std::size_t ParameterSetsLength(const std::uint8_t* data, std::size_t size, bool hevc) {
  std::size_t at = NextStartCode(data, size, 0);
  while (at < size) {
    const std::size_t code = data[at + 2] == 1 ? 3 : 4;
    if (at + code >= size || !IsParameterSet(data[at + code], hevc)) return at;
    at = NextStartCode(data, size, at + code);
  }
  return size;
}

}  // namespace Zephorama::GAMESERVER
