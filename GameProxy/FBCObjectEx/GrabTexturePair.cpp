/*
 * Keeps each grab texture in step with its entry in the shared-texture table and fills texture 0
 * with pictures. Create fills and shares a slot, Drop undoes both, and WriteImage and ReadFrame
 * need slot 0 created first. Both draw the pointer inside the callback that receives the pixels.
 */
#include "GameProxy/FBCObjectEx/GrabTexturePair.h"

#include "platform/media/shared_texture_table.h"

namespace Zephorama::GAMESERVER {

GrabTexturePair::CreateResult GrabTexturePair::Create(std::size_t index, const platform::TextureDesc& desc,
                                                      platform::TexturePlacement placement) {
  // Emptying the slot first means that a failure below leaves no texture and handle 0.
  Drop(index);
  textures_[index] = platform::CpuTexture::Create(desc, placement);
  // A refused placement is tried once more with the default one; process memory has nothing to
  // fall back on.
  if (!textures_[index] && placement != platform::TexturePlacement::kProcessMemory) {
    textures_[index] = platform::CpuTexture::Create(desc);
  }
  if (!textures_[index]) return CreateResult::kFailed;
  handles_[index] = platform::SharedTextureTable::Instance().Share(*textures_[index]);
  return CreateResult::kCreated;
}

void GrabTexturePair::Drop(std::size_t index) {
  if (handles_[index] != 0) platform::SharedTextureTable::Instance().Close(handles_[index]);
  // With the handle at 0 a second Drop skips the close, as when the destructor follows an explicit
  // Release.
  handles_[index] = 0;
  textures_[index].reset();
}

void GrabTexturePair::Release() {
  for (std::size_t i = 0; i < kCount; ++i) Drop(i);
}

void GrabTexturePair::WriteImage(const platform::DesktopImage& image, CCursorShader& shader,
                                 const PointerInfo* pointer) {
  textures_[0]->Write([&](std::uint8_t* pixels, std::size_t row_bytes) {
    platform::CopyDesktopImage(image, pixels, row_bytes);
    if (pointer == nullptr) return;
    const DrawSurface surface{pixels, row_bytes, image.width, image.height};
    shader.Draw(&surface, pointer);
  });
}

platform::ImageReadResult GrabTexturePair::ReadFrame(platform::DesktopDuplication& duplication,
                                                     const platform::AcquiredFrame& frame, CCursorShader& shader,
                                                     const PointerInfo* pointer) {
  const platform::DesktopImage& image = frame.image;
  // The duplication supplies the image itself, so this callback adds just the pointer.
  return duplication.ReadImageInto(frame, textures_[0], [&](std::uint8_t* pixels, std::size_t row_bytes) {
    if (pointer == nullptr) return;
    const DrawSurface surface{pixels, row_bytes, image.width, image.height};
    shader.Draw(&surface, pointer);
  });
}

}  // namespace Zephorama::GAMESERVER
