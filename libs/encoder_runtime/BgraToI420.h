#pragma once
// Converts the top-left part of a BGRA picture to I420 with the BT.709
// matrix in limited range (the colour description the streams declare).
// The planes are kept and reused for every picture of the same size.
#include <cstddef>
#include <cstdint>
#include <vector>

struct SwsContext;

namespace zenc {

struct I420View {
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
};

class BgraToI420 {
 public:
  BgraToI420() = default;
  ~BgraToI420();
  BgraToI420(const BgraToI420&) = delete;
  BgraToI420& operator=(const BgraToI420&) = delete;

  // False when the size is odd or the converter cannot be made.
  bool Convert(const std::uint8_t* bgra, std::size_t row_bytes, std::uint32_t width, std::uint32_t height,
               I420View& out);

 private:
  bool Prepare(std::uint32_t width, std::uint32_t height);

  SwsContext* context_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> planes_;
};

}  // namespace zenc
