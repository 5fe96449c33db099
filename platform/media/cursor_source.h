#pragma once
// The pointer of the game host's screen as the cursor reporter reads it:
// where it is, whether it shows, which shape it has (a handle that changes
// with the shape), and the shape's frames.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zephorama::platform {

// One picture of a cursor. Either `rgba` (straight alpha, width × height
// pixels) or, for a monochrome cursor, `mask`: the AND half followed by the
// XOR half, each `mask_height / 2` rows of `mask_row_bytes` bytes, bits most
// significant first.
struct CursorFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::vector<std::uint8_t> rgba;
  bool monochrome = false;
  std::vector<std::uint8_t> mask;
  std::int32_t mask_row_bytes = 0;
  std::int32_t mask_height = 0;
};

struct CursorShape {
  // The shape's standard name where it has one ("left_ptr", "xterm", ...).
  std::string name;
  std::vector<CursorFrame> frames;
  // Display time of one frame in 1/60 s; 0 for a still cursor.
  std::uint32_t rate = 0;
};

struct CursorState {
  bool showing = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t handle = 0;  // 0: no cursor
};

struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // Nothing when the state cannot be read.
  virtual std::optional<CursorState> Query() = 0;
  // The shape of `handle`; nothing when it cannot be read (any more).
  virtual std::optional<CursorShape> Shape(std::uint64_t handle) = 0;
  virtual ScreenSize Screen() = 0;
};

}  // namespace Zephorama::platform
