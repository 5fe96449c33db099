#pragma once
// Draws the mouse pointer into a captured desktop image. A colour pointer is
// alpha-blended as it is; monochrome and masked-colour pointers are first
// composed against the image's pixels under them (AND/XOR masks), then
// blended the same way. The blend keeps the pointer's alpha in the image.
// Used by one capture thread; no lock of its own.
#include <cstdint>
#include <vector>

#include "GameProxy/FBCObjectEx/PointerInfo.h"

namespace Zephorama::GAMESERVER {

class CCursorShader {
 public:
  // Nothing to prepare for drawing on the CPU; kept so that a failed
  // preparation of another drawing backend has its place.
  bool Init();
  // False only when there is no image to draw into; true also when nothing
  // was drawn (pointer hidden, unknown shape, failed composition).
  bool Draw(const DrawSurface* target, const PointerInfo* pointer);
  void Release();

 private:
  struct Area {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

  bool DrawCursor(const DrawSurface& target, const PointerInfo& pointer);
  // Composes a monochrome (`is_mono`) or masked-colour pointer into
  // composed_ over the clipped area; nothing when no part lies on the image.
  bool ProcessMonoMask(bool is_mono, const DrawSurface& target, const PointerInfo& pointer, Area& area);
  static void Blend(const DrawSurface& target, const Area& area, const std::uint8_t* source, std::size_t pitch);

  std::vector<std::uint32_t> composed_;
};

}  // namespace Zephorama::GAMESERVER
