#include "libs/encoder_runtime/I420CodecBase.h"

#include <utility>

namespace zenc {

EncStatus I420CodecBase::Load(const CodecPicture& picture) {
  loaded_ = I420View{};
  if (!IsOpen()) return kEncNotInitialized;
  I420View planes;
  if (!converter_.Convert(picture.bgra, picture.row_bytes, picture.width, picture.height, planes)) {
    return kEncInvalidParam;
  }
  loaded_ = planes;
  return kEncSuccess;
}

std::optional<I420View> I420CodecBase::TakeLoaded() {
  if (loaded_.planes[0] == nullptr) return std::nullopt;
  return std::exchange(loaded_, I420View{});
}

}  // namespace zenc
