#pragma once
// The pointer as a grabber last saw it: shape, place and visibility. The
// grabber owns it and the cursor overlay reads it.
#include <cstdint>
#include <memory>

#include "platform/media/desktop_duplication.h"

namespace Zephorama::GAMESERVER {

struct PointerInfo {
  enum class Update { kTaken, kNoMemory, kNoShape };

  // Takes a frame's pointer: its place, moved by (left, top), and the new
  // shape the frame announces, read from the duplication into the buffer
  // (grown to the announced size). A frame without a pointer update changes
  // nothing. kNoMemory leaves no buffer; kNoShape leaves the buffer as is.
  Update Take(const platform::DuplicationFrameInfo& info, std::int32_t left, std::int32_t top,
              platform::DesktopDuplication& duplication);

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
