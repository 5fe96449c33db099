#pragma once
// Plain input records the proxy takes besides the protocol messages.
#include <cstdint>
#include <tuple>

namespace Zephorama::GAMESERVER {

// One controller report: buttons, two triggers and four thumb axes.
struct XInputGamepadState {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
};
static_assert(sizeof(XInputGamepadState) == 12, "a controller report is 12 bytes");

// The format of a player's audio; also the key of the playback table.
struct AudioSourceFormat {
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint32_t samples_per_second = 0;

  bool operator<(const AudioSourceFormat& other) const {
    return std::tie(channels, bits_per_sample, samples_per_second) <
           std::tie(other.channels, other.bits_per_sample, other.samples_per_second);
  }
};

}  // namespace Zephorama::GAMESERVER
