// The pointer overlay: every shape type composed into a small image whose
// pixels are checked one by one, clipping at the edges included.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GameProxy/FBCObjectEx/CCursorShader.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

// Red, green and blue all differ, so a swapped or skipped channel shows up in the checks.
constexpr std::uint32_t kDesk = 0xFF336699;

// A tightly packed 32-bit image. Surface points straight into pixels_, so the image must outlive
// the surfaces taken from it, and what Draw writes can be read with At right away.
class Image {
 public:
  Image(std::uint32_t width, std::uint32_t height, std::uint32_t fill)
      : width_(width), height_(height), pixels_(std::size_t{width} * height, fill) {}
  zg::DrawSurface Surface() {
    return zg::DrawSurface{reinterpret_cast<std::uint8_t*>(pixels_.data()), std::size_t{width_} * 4, width_,
                           height_};
  }
  std::uint32_t At(std::uint32_t x, std::uint32_t y) const { return pixels_[std::size_t{y} * width_ + x]; }
  void Set(std::uint32_t x, std::uint32_t y, std::uint32_t value) { pixels_[std::size_t{y} * width_ + x] = value; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint32_t> pixels_;
};

// The shape bytes are copied into a buffer the pointer owns. The buffer size is the true byte
// count whatever size and pitch are declared, which lets a test declare a shape larger than its
// data.
zg::PointerInfo Pointer(std::uint32_t type, std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                        const std::vector<std::uint8_t>& bytes, std::int32_t x, std::int32_t y) {
  zg::PointerInfo pointer;
  pointer.shape_buffer.reset(new std::uint8_t[bytes.size()]);
  std::memcpy(pointer.shape_buffer.get(), bytes.data(), bytes.size());
  pointer.buffer_size = static_cast<std::uint32_t>(bytes.size());
  pointer.shape_info = zp::PointerShapeInfo{type, width, height, pitch, 0, 0};
  pointer.x = x;
  pointer.y = y;
  pointer.visible = true;
  return pointer;
}

// Copies the values as they lie in memory, so on a little-endian machine 0xAARRGGBB becomes the
// bytes B, G, R, A.
std::vector<std::uint8_t> Pixels(const std::vector<std::uint32_t>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A 32 x 64 monochrome shape whose four 8-column bands carry the four
// AND/XOR combinations: (1,1) (0,0) (0,1) (1,0).
std::vector<std::uint8_t> MonochromeBands() {
  // One bit per column: 32 columns take 4 bytes, so each band is exactly one byte of a row. Rows 0
  // to 31 are the AND mask and rows 32 to 63 the XOR mask.
  const std::uint32_t pitch = 4;
  std::vector<std::uint8_t> bytes(pitch * 64, 0);
  for (std::uint32_t row = 0; row < 32; ++row) {
    std::uint8_t* and_mask = &bytes[row * pitch];
    std::uint8_t* xor_mask = &bytes[(row + 32) * pitch];
    and_mask[0] = 0xFF, xor_mask[0] = 0xFF;  // invert
    and_mask[1] = 0x00, xor_mask[1] = 0x00;  // black
    and_mask[2] = 0x00, xor_mask[2] = 0xFF;  // white
    and_mask[3] = 0xFF, xor_mask[3] = 0x00;  // unchanged
  }
  return bytes;
}

TEST(CursorShader, MonochromeMasksInvertBlackenWhitenOrKeep) {
  Image image(64, 64, kDesk);
  zg::PointerInfo pointer = Pointer(zp::kPointerMonochrome, 32, 64, 4, MonochromeBands(), 10, 20);
  zg::CCursorShader shader;
  ASSERT_TRUE(shader.Init());
  zg::DrawSurface surface = image.Surface();
  ASSERT_TRUE(shader.Draw(&surface, &pointer));

  // With the left edge at 10 the bands begin at columns 10, 18, 26 and 34, and each check below
  // falls into one of them. Inverting 336699 gives CC9966.
  EXPECT_EQ(image.At(10, 20), 0xFFCC9966u);  // inverted colour, opaque
  EXPECT_EQ(image.At(18, 30), 0xFF000000u);
  EXPECT_EQ(image.At(26, 40), 0xFFFFFFFFu);
  EXPECT_EQ(image.At(34, 51), kDesk);
  // 32 rows drawn (the shape's height covers both masks), none below.
  EXPECT_EQ(image.At(18, 51), 0xFF000000u);
  EXPECT_EQ(image.At(18, 52), kDesk);
  // Columns 9 and 42 are the neighbours on either side of the 32 drawn ones, 10 to 41.
  EXPECT_EQ(image.At(9, 20), kDesk);
  EXPECT_EQ(image.At(42, 20), kDesk);
}

TEST(CursorShader, MonochromeLeftOfAndAboveTheImageIsClippedAndReadFromTheSkippedBits) {
  Image image(64, 64, kDesk);
  // Left -10: column 0 of the image shows shape column 10 (black band, bits
  // 8..15), column 6 shows column 16 (white band).
  zg::PointerInfo pointer = Pointer(zp::kPointerMonochrome, 32, 64, 4, MonochromeBands(), -10, -5);
  // Init is not called here: Draw has to work on a shader that was only constructed.
  zg::CCursorShader shader;
  zg::DrawSurface surface = image.Surface();
  ASSERT_TRUE(shader.Draw(&surface, &pointer));
  EXPECT_EQ(image.At(0, 0), 0xFF000000u);
  EXPECT_EQ(image.At(5, 0), 0xFF000000u);
  EXPECT_EQ(image.At(6, 0), 0xFFFFFFFFu);
  // Image column 14 shows shape column 24, where the last band begins. Row 26 shows shape row 31,
  // the last one of the mask.
  EXPECT_EQ(image.At(14, 26), kDesk);  // band "keep"
  EXPECT_EQ(image.At(0, 26), 0xFF000000u);
  EXPECT_EQ(image.At(0, 27), kDesk);  // 32 - 5 rows drawn
  EXPECT_EQ(image.At(22, 0), kDesk);  // 32 - 10 columns drawn
}

TEST(CursorShader, MaskedColourIsOpaqueShapeOrDesktopXorShape) {
  Image image(16, 16, kDesk);
  // Row 0: alpha 0 (shape colour), alpha non-zero (XOR with the desktop).
  const std::vector<std::uint32_t> shape = {0x00112233, 0xFF0000FF, 0x80FFFFFF, 0x00000000};
  // At x = 14 in an image 16 wide only the first two of the four shape pixels fit.
  zg::PointerInfo pointer = Pointer(zp::kPointerMaskedColor, 4, 1, 16, Pixels(shape), 14, 3);
  zg::CCursorShader shader;
  zg::DrawSurface surface = image.Surface();
  ASSERT_TRUE(shader.Draw(&surface, &pointer));
  EXPECT_EQ(image.At(14, 3), 0xFF112233u);
  // The XOR also clears the alpha, since both values have FF there, so it is set again afterwards.
  // The result is 0xFF336666.
  EXPECT_EQ(image.At(15, 3), (kDesk ^ 0xFF0000FFu) | 0xFF000000u);
  EXPECT_EQ(image.At(13, 3), kDesk);  // clipped at the right edge: no wrap
  EXPECT_EQ(image.At(0, 4), kDesk);
}

TEST(CursorShader, ColourBlendsByAlphaAndIsCutAtTheEdge) {
  Image image(8, 8, 0xFF000000);
  const std::vector<std::uint32_t> shape = {0xFFFF0000, 0x8000FF00, 0x00FFFFFF,  //
                                            0xFF0000FF, 0xFF0000FF, 0xFF0000FF};
  // The shape hangs over two edges: its first row lies at -1 and its third column at 8, just past
  // the last column.
  zg::PointerInfo pointer = Pointer(zp::kPointerColor, 3, 2, 12, Pixels(shape), 6, -1);
  zg::CCursorShader shader;
  zg::DrawSurface surface = image.Surface();
  ASSERT_TRUE(shader.Draw(&surface, &pointer));
  // Row -1 lies above the image; row 0 shows the shape's second row.
  EXPECT_EQ(image.At(6, 0), 0xFF0000FFu);
  EXPECT_EQ(image.At(7, 0), 0xFF0000FFu);
  EXPECT_EQ(image.At(6, 1), 0xFF000000u);

  // The upper row of the same shape, now fully inside a black image, so that each of its three
  // alpha values can be seen.
  Image under(4, 4, 0xFF000000);
  zg::PointerInfo half = Pointer(zp::kPointerColor, 3, 1, 12, Pixels({0xFFFF0000, 0x8000FF00, 0x00FFFFFF}), 0, 0);
  zg::DrawSurface under_surface = under.Surface();
  ASSERT_TRUE(shader.Draw(&under_surface, &half));
  EXPECT_EQ(under.At(0, 0), 0xFFFF0000u);
  // Green is 255 * 128 / 255 = 128, which is 0x80.
  EXPECT_EQ(under.At(1, 0), 0x80008000u);  // half green over black; the pointer's alpha stays
  EXPECT_EQ(under.At(2, 0), 0x00000000u);  // fully transparent: the image shows through
}

TEST(CursorShader, HiddenUnknownOrOversizedShapesDrawNothing) {
  // Four white pixels, 16 bytes: enough for 2 x 2 at a pitch of 8. White on the desktop colour
  // makes a single stray pixel visible.
  const std::vector<std::uint8_t> white = Pixels(std::vector<std::uint32_t>(4, 0xFFFFFFFF));
  struct Case {
    const char* name;
    std::uint32_t type;
    bool visible;
    std::uint32_t pitch;
    std::uint32_t height;
  };
  // Three rows at a pitch of 8 need 24 bytes where 16 exist, and a pitch of 4 can't hold two
  // pixels of 4 bytes. Draw skips such shapes but still returns true.
  const Case cases[] = {
      {"hidden", zp::kPointerColor, false, 8, 2},
      {"unknown type", 3, true, 8, 2},
      {"rows past the buffer", zp::kPointerColor, true, 8, 3},
      {"pitch below the width", zp::kPointerMaskedColor, true, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(8, 8, kDesk);
    zg::PointerInfo pointer = Pointer(c.type, 2, c.height, c.pitch, white, 1, 1);
    pointer.visible = c.visible;
    zg::CCursorShader shader;
    zg::DrawSurface surface = image.Surface();
    EXPECT_TRUE(shader.Draw(&surface, &pointer));
    for (std::uint32_t y = 0; y < 8; ++y) {
      for (std::uint32_t x = 0; x < 8; ++x) ASSERT_EQ(image.At(x, y), kDesk) << x << "," << y;
    }
  }
}

TEST(CursorShader, NoImageIsTheOnlyFailure) {
  zg::CCursorShader shader;
  // Left at its defaults: the two failures below come from the surface alone. A missing pointer,
  // by contrast, leaves nothing to draw and counts as success.
  zg::PointerInfo pointer;
  EXPECT_FALSE(shader.Draw(nullptr, &pointer));
  zg::DrawSurface empty{};
  EXPECT_FALSE(shader.Draw(&empty, &pointer));
  Image image(2, 2, kDesk);
  zg::DrawSurface surface = image.Surface();
  EXPECT_TRUE(shader.Draw(&surface, nullptr));
}

TEST(CursorShader, AMonochromePointerWhollyOffTheImageDrawsNothing) {
  Image image(16, 16, kDesk);
  // The left edge at 20 is past the image width of 16. The visible width of 16 - 20 must count as
  // none and not wrap to a huge unsigned number.
  zg::PointerInfo pointer = Pointer(zp::kPointerMonochrome, 32, 64, 4, MonochromeBands(), 20, 2);
  zg::CCursorShader shader;
  zg::DrawSurface surface = image.Surface();
  EXPECT_TRUE(shader.Draw(&surface, &pointer));
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) ASSERT_EQ(image.At(x, y), kDesk);
  }
}

}  // namespace
