#include "GameProxy/FBCObjectEx/GrabTexturePair.h"

#include <cstring>

#include "platform/media/shared_texture_table.h"

namespace Zephorama::GAMESERVER {

namespace {

void CopyImage(const platform::DesktopImage& image, std::uint8_t* pixels, std::size_t row_bytes) {
  const std::size_t used = std::size_t{image.width} * platform::CpuTexture::kBytesPerPixel;
  if (row_bytes == image.row_bytes && used == row_bytes) {
    std::memcpy(pixels, image.pixels, row_bytes * image.height);
    return;
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(pixels + y * row_bytes, image.pixels + y * image.row_bytes, used);
  }
}

}  // namespace

GrabTexturePair::CreateResult GrabTexturePair::Create(std::size_t index, const platform::TextureDesc& desc) {
  Drop(index);
  textures_[index] = platform::CpuTexture::Create(desc);
  if (!textures_[index]) return CreateResult::kFailed;
  handles_[index] = platform::SharedTextureTable::Instance().Share(*textures_[index]);
  return CreateResult::kCreated;
}

void GrabTexturePair::Drop(std::size_t index) {
  if (handles_[index] != 0) platform::SharedTextureTable::Instance().Close(handles_[index]);
  handles_[index] = 0;
  textures_[index].reset();
}

void GrabTexturePair::Release() {
  for (std::size_t i = 0; i < kCount; ++i) Drop(i);
}

void GrabTexturePair::WriteImage(const platform::DesktopImage& image, CCursorShader& shader,
                                 const PointerInfo* pointer) {
  textures_[0]->Write([&](std::uint8_t* pixels, std::size_t row_bytes) {
    CopyImage(image, pixels, row_bytes);
    if (pointer == nullptr) return;
    const DrawSurface surface{pixels, row_bytes, image.width, image.height};
    shader.Draw(&surface, pointer);
  });
}

}  // namespace Zephorama::GAMESERVER
