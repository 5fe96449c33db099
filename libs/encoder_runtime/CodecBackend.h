#pragma once
// One codec instance behind an encode session: opened with a full set of
// settings, fed one BGRA picture at a time, loaded and then encoded
// (synchronous, one picture in, one access unit out), changed in place
// where the codec allows it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "libs/encoder_runtime/EncodeApi.h"

namespace zenc {

enum class CodecKind { kH264, kHevc };

struct CodecSettings {
  CodecKind kind = CodecKind::kH264;
  bool realtime_preset = true;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_num = 30;
  std::uint32_t fps_den = 1;
  std::uint32_t gop_length = kInfiniteGopLength;
  std::uint32_t average_bitrate = 0;  // bits per second
  std::uint32_t max_bitrate = 0;
  std::uint32_t vbv_buffer_bits = 0;
  bool min_qp_enabled = false;
  bool max_qp_enabled = false;
  QP min_qp{};
  QP max_qp{};
  bool aq = false;
  bool repeat_headers = true;
  bool intra_refresh = false;
  std::uint32_t intra_refresh_period = 0;
  VuiParams vui{};
};

struct CodecPicture {
  const std::uint8_t* bgra = nullptr;
  std::size_t row_bytes = 0;
  std::uint32_t width = 0;  // the encode size; the picture's top-left part
  std::uint32_t height = 0;
  bool force_idr = false;
  const SeiPayload* sei = nullptr;
  std::uint32_t sei_count = 0;
};

struct CodecOutput {
  std::vector<std::uint8_t> bytes;
  std::uint32_t picture_type = kPicTypeUnknown;
  std::uint32_t average_qp = 0;
};

class CodecBackend {
 public:
  virtual ~CodecBackend() = default;
  virtual EncStatus Open(const CodecSettings& settings) = 0;
  // Applies new settings of the same size; rate changes stay in place, the
  // rest reopens the codec (its next picture is then an IDR picture).
  virtual EncStatus Change(const CodecSettings& settings) = 0;
  // Takes the picture's pixels in (converted to the codec's input) while
  // the caller still holds them, so that they are free again before the
  // longer encoding starts.
  virtual EncStatus Load(const CodecPicture& picture) = 0;
  // Encodes the picture loaded last, with `picture`'s type and SEI.
  virtual EncStatus Encode(const CodecPicture& picture, CodecOutput& output) = 0;
  virtual void EndOfStream() = 0;
};

// Each runtime library provides its own codecs.
std::unique_ptr<CodecBackend> MakeCodecBackend(CodecKind kind);

}  // namespace zenc
