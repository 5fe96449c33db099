#include "GameProxy/FBCObjectEx/CTextureShader.h"

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/media/texture_stretch.h"

namespace Zephorama::GAMESERVER {

bool CTextureShader::Init() {
  if (!bands_) bands_ = std::make_unique<platform::RowBands>();
  initialised_ = true;
  return true;
}

bool CTextureShader::Draw(platform::CpuTexture* pTextureToRender, const platform::CpuTexture* source) {
  if (!initialised_) return false;
  if (pTextureToRender == nullptr || source == nullptr) {
    ZEB_LOG(loglevel::kError) << " CTextureShader::Draw pTextureToRender = NULL !";
    return false;
  }
  const auto width = static_cast<std::uint32_t>(output_width_ > 0 ? output_width_ : 0);
  const auto height = static_cast<std::uint32_t>(output_height_ > 0 ? output_height_ : 0);
  const platform::StretchResult result = platform::StretchTexture(*source, *pTextureToRender, width, height, bands_.get());
  if (result != platform::StretchResult::kDrawn) {
    ZEB_LOG(loglevel::kError) << "CTextureShader::Draw stretch refused: "
                              << (result == platform::StretchResult::kSameStorage ? "source is the target"
                                                                                  : "empty rectangle");
    return false;
  }
  return true;
}

bool CTextureShader::DrawIsPlainCopy(const platform::CpuTexture& target, const platform::CpuTexture& source) const {
  const platform::TextureDesc to = target.Desc();
  const platform::TextureDesc from = source.Desc();
  const auto width = output_width_ > 0 ? static_cast<std::uint32_t>(output_width_) : to.width;
  const auto height = output_height_ > 0 ? static_cast<std::uint32_t>(output_height_) : to.height;
  return initialised_ && width == from.width && height == from.height && width <= to.width && height <= to.height;
}

void CTextureShader::SetOutputSize(std::int32_t width, std::int32_t height) {
  output_width_ = width;
  output_height_ = height;
}

void CTextureShader::Release() { initialised_ = false; }

}  // namespace Zephorama::GAMESERVER
