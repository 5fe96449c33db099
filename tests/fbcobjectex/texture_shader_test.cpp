// The encoder's scaler: refuses to draw before Init or without textures, and
// stretches the whole source into the output rectangle of the target.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fbc_test
