#pragma once
// Decodes encoded frames back with libavcodec, one access unit per packet,
// and keeps what the tests look at: size, picture type and the pixels.
#include <cstdint>
#include <memory>
#include <vector>

namespace fbc_test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key = false;
  bool intra = false;
  std::vector<std::uint8_t> y, u, v;  // I420 planes without padding

  // Y, Cb and Cr at a pixel.
  int Y(int x, int yy) const { return y[static_cast<std::size_t>(yy) * width + x]; }
  int U(int x, int yy) const { return u[static_cast<std::size_t>(yy / 2) * (width / 2) + x / 2]; }
  int V(int x, int yy) const { return v[static_cast<std::size_t>(yy / 2) * (width / 2) + x / 2]; }
};

class AvDecoder {
 public:
  explicit AvDecoder(bool hevc);
  ~AvDecoder();
  AvDecoder(const AvDecoder&) = delete;
  AvDecoder& operator=(const AvDecoder&) = delete;

  // Decodes one access unit; false when the decoder reported an error.
  bool Decode(const std::vector<std::uint8_t>& access_unit);
  const std::vector<DecodedPicture>& Pictures() const { return pictures_; }
  int Errors() const { return errors_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<DecodedPicture> pictures_;
  int errors_ = 0;
};

}  // namespace fbc_test
