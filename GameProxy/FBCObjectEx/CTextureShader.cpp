/*
 * Draws a source texture into a target on the CPU by handing both to StretchTexture together with
 * the output size, and logs the step times when asked to. Init has to come before Draw. Release
 * only clears the flag, so the row bands stay and a later Init uses them again. DrawIsPlainCopy
 * compares the sizes without drawing, so a caller can skip a needless stretch.
 */
#include "GameProxy/FBCObjectEx/CTextureShader.h"

#include <chrono>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/media/texture_stretch.h"

namespace Zephorama::GAMESERVER {

namespace {

// A millisecond tick of the steady clock; differences are durations.
std::uint32_t TickMs() {
  // The 32-bit value wraps after about 49.7 days, but unsigned subtraction still gives the right
  // duration: from 4294967290 to 5 is 11 ms.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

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
  // The steps of a GPU draw, timed as such: the target's rectangle (its
  // view), the draw itself, and putting the context back, which a CPU
  // stretch does not need.
  const std::uint32_t t0 = TickMs();
  // Negative sizes are cut to 0 before the cast; -1 would otherwise become 4294967295.
  const auto width = static_cast<std::uint32_t>(output_width_ > 0 ? output_width_ : 0);
  const auto height = static_cast<std::uint32_t>(output_height_ > 0 ? output_height_ : 0);
  const std::uint32_t t1 = TickMs();
  if (timing_lines_) ZEB_LOG(loglevel::kInfo) << "[x] S0 = " << (t1 - t0);
  const platform::StretchResult result = platform::StretchTexture(*source, *pTextureToRender, width, height, bands_.get());
  const std::uint32_t t2 = TickMs();
  if (timing_lines_) {
    // Vertex buffer and bindings (none here), the draw, the release (none).
    ZEB_LOG(loglevel::kInfo) << "S ---- M ," << 0 << "," << (t2 - t1) << " , " << 0 << "," << 0;
    ZEB_LOG(loglevel::kInfo) << "[x] S1 = " << (t2 - t1);
  }
  if (result != platform::StretchResult::kDrawn) {
    ZEB_LOG(loglevel::kError) << "CTextureShader::Draw stretch refused: "
                              << (result == platform::StretchResult::kSameStorage ? "source is the target"
                                                                                  : "empty rectangle");
    return false;
  }
  if (timing_lines_) ZEB_LOG(loglevel::kInfo) << "[x] S2 = " << (TickMs() - t2);
  return true;
}

bool CTextureShader::DrawIsPlainCopy(const platform::CpuTexture& target, const platform::CpuTexture& source) const {
  const platform::TextureDesc to = target.Desc();
  const platform::TextureDesc from = source.Desc();
  const auto width = output_width_ > 0 ? static_cast<std::uint32_t>(output_width_) : to.width;
  const auto height = output_height_ > 0 ? static_cast<std::uint32_t>(output_height_) : to.height;
  // With a 1280 x 720 output and a 1920 x 1080 target, a 1280 x 720 source is a plain copy and a
  // 1920 x 1080 source is not. An axis without an output size uses the target's.
  return initialised_ && width == from.width && height == from.height && width <= to.width && height <= to.height;
}

void CTextureShader::SetOutputSize(std::int32_t width, std::int32_t height) {
  output_width_ = width;
  output_height_ = height;
}

void CTextureShader::Release() { initialised_ = false; }

}  // namespace Zephorama::GAMESERVER
