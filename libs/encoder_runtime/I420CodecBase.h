#pragma once
// The bookkeeping the software codecs share: a picture is converted to I420
// when loaded and handed to the codec once by the next encode, pictures are
// numbered in order, and the settings in force are kept for Change.
#include <cstdint>
#include <optional>

#include "libs/encoder_runtime/BgraToI420.h"
#include "libs/encoder_runtime/CodecBackend.h"

namespace zenc {

class I420CodecBase : public CodecBackend {
 public:
  EncStatus Load(const CodecPicture& picture) final;

  // Codecs take bit rates in kbit/s; the VBV buffer is never empty.
  static int Kbits(std::uint32_t bits) { return static_cast<int>(bits / 1000); }
  static int VbvKbits(const CodecSettings& s) { return Kbits(s.vbv_buffer_bits) > 0 ? Kbits(s.vbv_buffer_bits) : 1; }

 protected:
  virtual bool IsOpen() const = 0;
  // The planes of the picture loaded last; nullopt when none was loaded
  // since the previous call.
  std::optional<I420View> TakeLoaded();
  std::int64_t NextPts() { return pts_++; }

  CodecSettings settings_;

 private:
  BgraToI420 converter_;
  I420View loaded_;  // the converter's planes once a picture is loaded
  std::int64_t pts_ = 0;
};

}  // namespace zenc
