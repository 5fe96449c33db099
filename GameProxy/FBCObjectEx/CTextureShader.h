#pragma once
// The scaler an encoder owns: stretches a whole source texture over the
// output rectangle of a target texture (the top-left output size, or the
// whole target when no output size is set), with linear filtering. One
// thread per instance (the encoder's); no lock of its own beyond the
// textures' locks, which order the stretch against the grabber's writes.
#include <cstdint>
#include <memory>

#include "platform/media/cpu_texture.h"
#include "platform/row_bands.h"

namespace Zephorama::GAMESERVER {

class CTextureShader {
 public:
  CTextureShader() = default;
  ~CTextureShader() { Release(); }
  CTextureShader(const CTextureShader&) = delete;
  CTextureShader& operator=(const CTextureShader&) = delete;

  bool Init();
  // False before Init or with a null texture; true once drawn.
  bool Draw(platform::CpuTexture* pTextureToRender, const platform::CpuTexture* source);
  // True when a Draw would copy `source` unchanged into the target (the
  // output rectangle has the source's size and fits the target): a reader
  // may then take the source itself and the copy is saved.
  bool DrawIsPlainCopy(const platform::CpuTexture& target, const platform::CpuTexture& source) const;
  // 0 x 0: the whole target.
  void SetOutputSize(std::int32_t width, std::int32_t height);
  // Whether the next draws write their timing lines ("[x] S0 = " and the
  // rest, info level): the encoder decides per frame, as for its own.
  void SetTimingLines(bool on) { timing_lines_ = on; }
  void Release();

 private:
  bool initialised_ = false;
  // The rows are stretched in parallel bands, as a GPU would draw them.
  std::unique_ptr<platform::RowBands> bands_;
  std::int32_t output_width_ = 0;
  std::int32_t output_height_ = 0;
  bool timing_lines_ = false;
};

}  // namespace Zephorama::GAMESERVER
