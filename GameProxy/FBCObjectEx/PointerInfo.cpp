/*
 * Merges one frame's pointer data into the stored state, the place first and then the shape, and
 * stops at the first step that has nothing to do or fails.
 */
#include "GameProxy/FBCObjectEx/PointerInfo.h"

#include <new>

namespace Zephorama::GAMESERVER {

PointerInfo::Update PointerInfo::Take(const platform::DuplicationFrameInfo& info, std::int32_t left, std::int32_t top,
                                      platform::DesktopDuplication& duplication) {
  if (info.last_mouse_update_time_us == 0) return Update::kTaken;
  x = info.pointer_position.x + left;
  y = info.pointer_position.y + top;
  visible = info.pointer_position.visible;
  const std::uint32_t reported = info.pointer_shape_buffer_size;
  if (reported == 0) return Update::kTaken;
  if (reported > buffer_size) {
    shape_buffer.reset(new (std::nothrow) std::uint8_t[reported]);
    // Capacity follows the buffer: after a failed allocation it is 0, so the next announced shape
    // tries to allocate again.
    buffer_size = shape_buffer ? reported : 0;
    if (!shape_buffer) return Update::kNoMemory;
  }
  const std::optional<platform::PointerShapeInfo> shape =
      duplication.GetFramePointerShape(shape_buffer.get(), buffer_size);
  if (!shape) return Update::kNoShape;
  shape_info = *shape;
  return Update::kTaken;
}

}  // namespace Zephorama::GAMESERVER
