// The encoder's scaler: refuses to draw before Init or without textures, and
// stretches the whole source into the output rectangle of the target; it
// tells when a draw would only copy the source.
#include <gtest/gtest.h>

#include <vector>

#include <algorithm>

#include "GameProxy/FBCObjectEx/CTextureShader.h"
#include "encoder_channel_fixture.h"

namespace fbc_test {
namespace {

std::array<std::uint8_t, 3> PixelAt(const zp::CpuTexture& texture, std::uint32_t x, std::uint32_t y) {
  std::array<std::uint8_t, 3> out{};
  texture.Read([&](const std::uint8_t* p, std::size_t row) {
    for (int c = 0; c < 3; ++c) out[c] = p[y * row + x * 4 + c];
  });
  return out;
}

TEST(TextureShaderTest, DrawsNothingBeforeInitOrWithoutTextures) {
  auto source = TwoColourTexture(8, 8, Bgr{9, 9, 9}, Bgr{9, 9, 9});
  auto target = TwoColourTexture(8, 8, Bgr{1, 1, 1}, Bgr{1, 1, 1});
  zg::CTextureShader shader;
  EXPECT_FALSE(shader.Draw(target.get(), source.get()));
  ASSERT_TRUE(shader.Init());
  EXPECT_FALSE(shader.Draw(nullptr, source.get()));
  EXPECT_FALSE(shader.Draw(target.get(), nullptr));
  EXPECT_EQ(PixelAt(*target, 0, 0), (std::array<std::uint8_t, 3>{1, 1, 1}));
  shader.Release();
  EXPECT_FALSE(shader.Draw(target.get(), source.get()));
}

TEST(TextureShaderTest, OutputSizeSelectsTheTopLeftRectangle) {
  auto source = TwoColourTexture(64, 32, Bgr{10, 20, 30}, Bgr{200, 150, 100});
  auto target = TwoColourTexture(48, 24, Bgr{0, 0, 0}, Bgr{0, 0, 0});
  zg::CTextureShader shader;
  ASSERT_TRUE(shader.Init());
  shader.SetOutputSize(32, 16);
  ASSERT_TRUE(shader.Draw(target.get(), source.get()));
  EXPECT_EQ(PixelAt(*target, 4, 8), (std::array<std::uint8_t, 3>{10, 20, 30}));
  EXPECT_EQ(PixelAt(*target, 28, 8), (std::array<std::uint8_t, 3>{200, 150, 100}));
  EXPECT_EQ(PixelAt(*target, 40, 8), (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(PixelAt(*target, 4, 20), (std::array<std::uint8_t, 3>{0, 0, 0}));
  shader.SetOutputSize(0, 0);  // the whole target
  ASSERT_TRUE(shader.Draw(target.get(), source.get()));
  EXPECT_EQ(PixelAt(*target, 44, 20), (std::array<std::uint8_t, 3>{200, 150, 100}));
}

// The draw is a plain copy exactly when the output rectangle has the
// source's size (and fits the target); then drawing gives the source's
// pixels unchanged, so reading the source instead changes nothing.
TEST(TextureShaderTest, PlainCopyOnlyAtTheSourceSize) {
  struct Case {
    std::uint32_t target_w, target_h;
    std::int32_t out_w, out_h;
    bool plain;
  };
  const Case cases[] = {
      {64, 32, 64, 32, true},  {64, 32, 0, 0, true},    {96, 48, 64, 32, true},  {96, 48, 0, 0, false},
      {64, 32, 62, 32, false}, {64, 32, 64, 30, false}, {48, 32, 64, 32, false},
  };
  auto source = zp::CpuTexture::Create({64, 32});
  source->Write([](std::uint8_t* p, std::size_t row) {
    for (std::size_t i = 0; i < row * 32; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target_w << "x" << c.target_h << " out " << c.out_w << "x" << c.out_h);
    auto target = zp::CpuTexture::Create({c.target_w, c.target_h});
    zg::CTextureShader shader;
    EXPECT_FALSE(shader.DrawIsPlainCopy(*target, *source));  // before Init
    ASSERT_TRUE(shader.Init());
    shader.SetOutputSize(c.out_w, c.out_h);
    ASSERT_EQ(shader.DrawIsPlainCopy(*target, *source), c.plain);
    if (!c.plain) continue;
    ASSERT_TRUE(shader.Draw(target.get(), source.get()));
    // One texture lock at a time, as the product takes them.
    const auto rows = [](const zp::CpuTexture& texture, std::size_t width_bytes) {
      std::vector<std::uint8_t> bytes;
      texture.Read([&](const std::uint8_t* p, std::size_t row) {
        for (std::uint32_t y = 0; y < 32; ++y) bytes.insert(bytes.end(), p + y * row, p + y * row + width_bytes);
      });
      return bytes;
    };
    const std::size_t width_bytes = std::size_t{64} * 4;
    EXPECT_EQ(rows(*target, width_bytes), rows(*source, width_bytes));
  }
}

}  // namespace
}  // namespace fbc_test
