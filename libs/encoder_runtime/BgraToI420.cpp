#include "libs/encoder_runtime/BgraToI420.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace zenc {

BgraToI420::~BgraToI420() { sws_freeContext(context_); }

bool BgraToI420::Prepare(std::uint32_t width, std::uint32_t height) {
  if (context_ != nullptr && width == width_ && height == height_) return true;
  sws_freeContext(context_);
  context_ = sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA,
                            static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                            nullptr, nullptr);
  if (context_ == nullptr) return false;
  // RGB input: only the output matrix and range matter (BT.709, limited).
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  width_ = width;
  height_ = height;
  planes_.assign(std::size_t{width} * height * 3 / 2, 0);
  return true;
}

bool BgraToI420::Convert(const std::uint8_t* bgra, std::size_t row_bytes, std::uint32_t width, std::uint32_t height,
                         I420View& out) {
  if (width % 2 != 0 || height % 2 != 0 || width == 0 || height == 0) return false;
  if (!Prepare(width, height)) return false;
  std::uint8_t* y = planes_.data();
  std::uint8_t* u = y + std::size_t{width} * height;
  std::uint8_t* v = u + std::size_t{width / 2} * (height / 2);
  std::uint8_t* dst[4] = {y, u, v, nullptr};
  int dst_strides[4] = {static_cast<int>(width), static_cast<int>(width / 2), static_cast<int>(width / 2), 0};
  const std::uint8_t* src[4] = {bgra, nullptr, nullptr, nullptr};
  int src_strides[4] = {static_cast<int>(row_bytes), 0, 0, 0};
  if (sws_scale(context_, src, src_strides, 0, static_cast<int>(height), dst, dst_strides) != static_cast<int>(height)) {
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    out.planes[i] = dst[i];
    out.strides[i] = dst_strides[i];
  }
  return true;
}

}  // namespace zenc
