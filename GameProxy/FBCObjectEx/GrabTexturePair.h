#pragma once
// The two grab textures a grabber hands to the encode manager, each shared
// by handle for as long as it lives. Texture 0 takes every picture; texture
// 1 keeps its first content.
#include <array>
#include <cstddef>
#include <memory>

#include "GameProxy/FBCObjectEx/CCursorShader.h"
#include "GameProxy/FBCObjectEx/GrabInfo.h"
#include "GameProxy/FBCObjectEx/PointerInfo.h"
#include "platform/media/cpu_texture.h"
#include "platform/media/desktop_duplication.h"

namespace Zephorama::GAMESERVER {

class GrabTexturePair {
 public:
  static constexpr std::size_t kCount = 2;
  enum class CreateResult { kCreated, kFailed };

  GrabTexturePair() = default;
  ~GrabTexturePair() { Release(); }

  GrabTexturePair(const GrabTexturePair&) = delete;
  GrabTexturePair& operator=(const GrabTexturePair&) = delete;

  const std::shared_ptr<platform::CpuTexture>& Texture(std::size_t index) const { return textures_[index]; }
  SharedTextureHandle Handle(std::size_t index) const { return handles_[index]; }
  const std::array<SharedTextureHandle, kCount>& Handles() const { return handles_; }

  // A new texture of this size in the slot, shared in place of the old one.
  // Shared memory is a wish: when the system refuses it, the texture is in
  // process memory.
  CreateResult Create(std::size_t index, const platform::TextureDesc& desc,
                      platform::TexturePlacement placement = platform::TexturePlacement::kProcessMemory);
  // Closes the slot's handle and drops its texture.
  void Drop(std::size_t index);
  void Release();

  // Copies the image into texture 0 and draws the pointer over it when one is
  // given, under one write lock: a reader sees either the previous picture or
  // this one, whole.
  void WriteImage(const platform::DesktopImage& image, CCursorShader& shader, const PointerInfo* pointer);
  // The same for the frame just acquired, read by the duplication itself
  // (which may have the image written straight into texture 0).
  platform::ImageReadResult ReadFrame(platform::DesktopDuplication& duplication, const platform::AcquiredFrame& frame,
                                      CCursorShader& shader, const PointerInfo* pointer);

 private:
  std::array<std::shared_ptr<platform::CpuTexture>, kCount> textures_;
  std::array<SharedTextureHandle, kCount> handles_{};
};

}  // namespace Zephorama::GAMESERVER
