#pragma once
// What a grabber hands to the encode manager with every delivered picture:
// where the picture is (the shared texture handles of the grab textures),
// its size and when it was acquired. The manager keeps a copy and passes it
// to every channel's encoder.
#include <array>
#include <cstdint>

#include "platform/media/shared_texture_table.h"

namespace Zephorama::GAMESERVER {

// An entry of the process-wide shared-texture table; 0 is no texture.
using SharedTextureHandle = platform::SharedTextureHandle;

struct GrabInfo {
  std::int32_t texture_index = -1;  // -1 until the first hand-over
  std::array<SharedTextureHandle, 2> shared_handles{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t time_stamp_ms = 0;  // monotonic milliseconds at the acquire
};

}  // namespace Zephorama::GAMESERVER
