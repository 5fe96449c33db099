// The codecs of the real runtime library: libx264 and libx265.
#include <memory>

#include "libs/encoder_runtime/CodecBackend.h"
#include "libs/encoder_runtime/X264Codec.h"
#include "libs/encoder_runtime/X265Codec.h"

namespace zenc {

std::unique_ptr<CodecBackend> MakeCodecBackend(CodecKind kind) {
  if (kind == CodecKind::kH264) return std::make_unique<X264Codec>();
  return std::make_unique<X265Codec>();
}

}  // namespace zenc
