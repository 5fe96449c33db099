#pragma once
// The scaling routine of the texture layer: stretches a whole texture over
// a rectangle of another with linear filtering, sampling as a GPU does
// (texel centres at half-pixel offsets, wrap addressing at the edges).
#include <cstdint>

#include "platform/media/cpu_texture.h"
#include "platform/row_bands.h"

namespace Zephorama::platform {

enum class StretchResult { kDrawn, kSameStorage, kEmptyRectangle };

// Draws all of `source` into the top-left `width` x `height` rectangle of
// `target` (clipped to the target); the rest of the target keeps its pixels.
// A zero width or height means the target's whole extent. With `bands`,
// the rows are drawn in parallel.
StretchResult StretchTexture(const CpuTexture& source, CpuTexture& target, std::uint32_t width, std::uint32_t height,
                             RowBands* bands = nullptr);

// The same on raw BGRA rows (exposed for the scaling tests and benchmarks).
void StretchPixels(const std::uint8_t* source, std::size_t source_row_bytes, std::uint32_t source_width,
                   std::uint32_t source_height, std::uint8_t* target, std::size_t target_row_bytes,
                   std::uint32_t width, std::uint32_t height, RowBands* bands = nullptr);

}  // namespace Zephorama::platform
