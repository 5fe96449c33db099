#pragma once
// The id record that a sender hands to the packer: it is copied unchanged
// into bytes 10 to 13 of the transport header.
#include <cstdint>

namespace Zephorama::GAMESERVER {

struct transLayerId {
  std::uint8_t linkSide = 0;  // ENUM_LINKSIDE
  std::uint8_t major = 0;     // major id of that link
  std::uint16_t minor = 0;    // minor id within the major
};

static_assert(sizeof(transLayerId) == 4, "transLayerId is the 4-byte id record");

}  // namespace Zephorama::GAMESERVER
