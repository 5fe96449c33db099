/*
 * Draws the mouse pointer into a frame in memory, pixel by pixel. Draw checks its arguments and
 * DrawCursor chooses by shape type: a colour shape is blended straight from its buffer, while
 * monochrome and masked-colour shapes are first combined with the pixels beneath them by
 * ProcessMonoMask. That result goes to composed_, from which Blend writes it back. composed_ is
 * reused between draws, so one object must not draw on two threads at once.
 */
#include "GameProxy/FBCObjectEx/CCursorShader.h"

#include <algorithm>
#include <cstring>

#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {

std::uint32_t LoadPixel(const std::uint8_t* at) {
  std::uint32_t pixel = 0;
  // Copying the bytes puts no alignment demand on the pixel address.
  std::memcpy(&pixel, at, 4);
  return pixel;
}

void StorePixel(std::uint8_t* at, std::uint32_t pixel) { std::memcpy(at, &pixel, 4); }

// Source over destination by the source's alpha; the result keeps the
// source's alpha.
std::uint32_t BlendPixel(std::uint32_t source, std::uint32_t destination) {
  const std::uint32_t alpha = source >> 24;
  if (alpha == 0xFF) return source;
  std::uint32_t out = alpha << 24;
  for (int shift = 0; shift < 24; shift += 8) {
    const std::uint32_t s = (source >> shift) & 0xFF;
    const std::uint32_t d = (destination >> shift) & 0xFF;
    // Adding 0x7F before the division rounds to the nearest value: s 200 and d 100 at alpha 128
    // give 38427 / 255 = 150. The result cannot exceed 255, so it never spills into the next
    // channel.
    out |= ((s * alpha + d * (0xFF - alpha) + 0x7F) / 0xFF) << shift;
  }
  return out;
}

// The shape's bytes cover its rows at its pitch.
bool ShapeFits(const PointerInfo& pointer, std::uint32_t min_pitch) {
  const platform::PointerShapeInfo& shape = pointer.shape_info;
  // The product is taken in 64 bits so that a large pitch and height cannot wrap round and pass
  // the test.
  return pointer.shape_buffer && shape.pitch >= min_pitch &&
         std::uint64_t{shape.pitch} * shape.height <= pointer.buffer_size;
}

}  // namespace

bool CCursorShader::Init() { return true; }

// Swapping with an empty vector gives the memory back, which clear() would not do.
void CCursorShader::Release() { std::vector<std::uint32_t>().swap(composed_); }

bool CCursorShader::Draw(const DrawSurface* target, const PointerInfo* pointer) {
  if (target == nullptr || target->pixels == nullptr) {
    ZEB_LOG(loglevel::kError) << " CCursorShader::Draw pTextureToRender = NULL !\n";
    return false;
  }
  // A missing or hidden pointer is a normal state, so the frame counts as done.
  if (pointer == nullptr || !pointer->visible) return true;
  DrawCursor(*target, *pointer);
  return true;
}

bool CCursorShader::DrawCursor(const DrawSurface& target, const PointerInfo& pointer) {
  const platform::PointerShapeInfo& shape = pointer.shape_info;
  Area area;
  switch (shape.type) {
    case platform::kPointerColor:
      // Not clipped here: the blend leaves out what lies off the image.
      if (!ShapeFits(pointer, shape.width * 4)) return false;
      area = Area{pointer.x, pointer.y, static_cast<std::int32_t>(shape.width),
                  static_cast<std::int32_t>(shape.height)};
      Blend(target, area, pointer.shape_buffer.get(), shape.pitch);
      return true;
    case platform::kPointerMonochrome:
      if (!ProcessMonoMask(true, target, pointer, area)) {
        ZEB_LOG(loglevel::kError)
            << "CCursorShader::DrawCursor DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME   ProcessMonoMask Failed !!!\n";
        return false;
      }
      break;
    case platform::kPointerMaskedColor:
      if (!ProcessMonoMask(false, target, pointer, area)) {
        ZEB_LOG(loglevel::kError)
            << "CCursorShader::DrawCursor DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR   ProcessMonoMask Failed !!!\n";
        return false;
      }
      break;
    default:
      return false;  // no pixel data for an unknown shape
  }
  // The composed pixels are packed without padding, so their pitch is the clipped width times
  // four.
  Blend(target, area, reinterpret_cast<const std::uint8_t*>(composed_.data()), std::size_t(area.width) * 4);
  return true;
}

bool CCursorShader::ProcessMonoMask(bool is_mono, const DrawSurface& target, const PointerInfo& pointer,
                                    Area& area) {
  const platform::PointerShapeInfo& shape = pointer.shape_info;
  // A mask row has one bit per pixel, rounded up to whole bytes: 33 pixels need 5. Masked colour
  // takes four bytes per pixel.
  if (!ShapeFits(pointer, is_mono ? (shape.width + 7) / 8 : shape.width * 4)) return false;
  const auto desktop_width = static_cast<std::int32_t>(target.width);
  const auto desktop_height = static_cast<std::int32_t>(target.height);
  const std::int32_t given_left = pointer.x;
  const std::int32_t given_top = pointer.y;
  const auto shape_width = static_cast<std::int32_t>(shape.width);
  // A monochrome shape holds the AND mask above the XOR mask.
  const auto shape_height = static_cast<std::int32_t>(is_mono ? shape.height / 2 : shape.height);
  // Gives the visible length along one axis. With size 32 and limit 1920, a start of -5 leaves 27
  // and a start of 1910 leaves 10. A start beyond the limit gives a negative length, which is
  // refused below.
  const auto clipped = [](std::int32_t given, std::int32_t size, std::int32_t limit) {
    if (given < 0) return std::min(given + size, limit);
    return given + size > limit ? limit - given : size;
  };
  area.width = clipped(given_left, shape_width, desktop_width);
  area.height = clipped(given_top, shape_height, desktop_height);
  area.left = std::max(given_left, 0);
  area.top = std::max(given_top, 0);
  if (area.width <= 0 || area.height <= 0) {
    ZEB_LOG(loglevel::kError) << "CCursorShader::ProcessMonoMask pointer lies outside the image";
    return false;
  }
  // What was cut off at the left or top must also be skipped in the shape, or its wrong part would
  // be shown.
  const std::int32_t skip_x = given_left < 0 ? -given_left : 0;
  const std::int32_t skip_y = given_top < 0 ? -given_top : 0;
  const std::uint8_t* bytes = pointer.shape_buffer.get();
  const std::size_t pitch = shape.pitch;
  composed_.resize(std::size_t(area.width) * area.height);
  for (std::int32_t r = 0; r < area.height; ++r) {
    const std::uint8_t* desk_row = target.pixels + std::size_t(area.top + r) * target.row_bytes + area.left * 4;
    // Bits run from the highest down. With skip_x 5 the mask starts at 0x04, and after three
    // pixels it returns to 0x80 just as column moves on to byte 1.
    std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (skip_x % 8));
    for (std::int32_t c = 0; c < area.width; ++c) {
      const std::uint32_t desk = LoadPixel(desk_row + std::size_t(c) * 4);
      std::uint32_t out = 0;
      if (is_mono) {
        const std::size_t column = std::size_t(c + skip_x) / 8;
        const bool and_bit = bytes[column + std::size_t(r + skip_y) * pitch] & mask;
        const bool xor_bit = bytes[column + std::size_t(r + skip_y + shape_height) * pitch] & mask;
        const std::uint32_t and32 = and_bit ? 0xFFFFFFFF : 0xFF000000;
        const std::uint32_t xor32 = xor_bit ? 0x00FFFFFF : 0;
        // AND 0 with XOR 0 gives black, 0 with 1 white, 1 with 0 the desktop unchanged and 1 with
        // 1 the desktop inverted. The desktop's alpha is kept in all four cases.
        out = (desk & and32) ^ xor32;
        mask = mask == 0x01 ? 0x80 : static_cast<std::uint8_t>(mask >> 1);
      } else {
        const std::uint32_t s = LoadPixel(bytes + std::size_t(r + skip_y) * pitch + std::size_t(c + skip_x) * 4);
        // A zero top byte means the shape's colour replaces the desktop; otherwise the two are
        // XORed. Alpha is set to full either way, so Blend copies the pixel as it is.
        out = (s >> 24) == 0 ? (s | 0xFF000000) : ((desk ^ s) | 0xFF000000);
      }
      composed_[std::size_t(r) * area.width + c] = out;
    }
  }
  return true;
}

void CCursorShader::Blend(const DrawSurface& target, const Area& area, const std::uint8_t* source,
                          std::size_t pitch) {
  // The loop bounds do the clipping: a left of -3 starts at column 3, and a 32-wide area at 1900
  // on a 1920-wide target stops at column 20. An area wholly outside leaves an empty range.
  const std::int32_t first_row = std::max(0, -area.top);
  const std::int32_t last_row = std::min(area.height, static_cast<std::int32_t>(target.height) - area.top);
  const std::int32_t first_column = std::max(0, -area.left);
  const std::int32_t last_column = std::min(area.width, static_cast<std::int32_t>(target.width) - area.left);
  for (std::int32_t r = first_row; r < last_row; ++r) {
    std::uint8_t* out_row = target.pixels + std::size_t(area.top + r) * target.row_bytes;
    const std::uint8_t* in_row = source + std::size_t(r) * pitch;
    for (std::int32_t c = first_column; c < last_column; ++c) {
      std::uint8_t* out = out_row + std::size_t(area.left + c) * 4;
      StorePixel(out, BlendPixel(LoadPixel(in_row + std::size_t(c) * 4), LoadPixel(out)));
    }
  }
}

}  // namespace Zephorama::GAMESERVER
