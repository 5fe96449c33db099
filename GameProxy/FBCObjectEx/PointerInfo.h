#pragma once
// The pointer as the desktop grabber last saw it: shape, place and
// visibility. The grabber owns it and the cursor overlay reads it.
#include <cstdint>
#include <memory>

#include "platform/media/desktop_duplication.h"

namespace Zephorama::GAMESERVER {

struct PointerInfo {
  // The shape's bytes; the buffer only grows (capacity in buffer_size).
  std::unique_ptr<std::uint8_t[]> shape_buffer;
  std::uint32_t buffer_size = 0;
  platform::PointerShapeInfo shape_info;
  // Desktop coordinates of the shape's top-left corner.
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
};

// A BGRA picture being drawn into, held under its texture's write lock.
struct DrawSurface {
  std::uint8_t* pixels = nullptr;
  std::size_t row_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace Zephorama::GAMESERVER
