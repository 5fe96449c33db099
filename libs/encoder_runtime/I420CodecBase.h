#pragma once
// What the software codecs share: the calls' order (nothing before Open, an
// encode takes the picture loaded before it once), the conversion of a
// loaded picture to I420, the pictures' numbering, and the choice between a
// change in place (rates alone) and a reopen. A codec adds its library's
// open, rate change, encode and drain.
#include <cstdint>
#include <optional>

#include "libs/encoder_runtime/BgraToI420.h"
#include "libs/encoder_runtime/CodecBackend.h"

namespace zenc {

class I420CodecBase : public CodecBackend {
 public:
  EncStatus Open(const CodecSettings& settings) final;
  EncStatus Change(const CodecSettings& settings) final;
  EncStatus Load(const CodecPicture& picture) final;
  EncStatus Encode(const CodecPicture& picture, CodecOutput& output) final;
  void EndOfStream() final;

  // Codecs take bit rates in kbit/s; the VBV buffer is never empty.
  static int Kbits(std::uint32_t bits) { return static_cast<int>(bits / 1000); }
  static int VbvKbits(const CodecSettings& s) { return Kbits(s.vbv_buffer_bits) > 0 ? Kbits(s.vbv_buffer_bits) : 1; }
  // True when `a` and `b` differ in nothing the codecs read but their size
  // and their rates (average, peak, VBV buffer).
  static bool OnlyRatesDiffer(const CodecSettings& a, const CodecSettings& b);

 protected:
  virtual bool IsOpen() const = 0;

 private:
  // Opens a codec for these settings in place of the open one, which stays
  // when the new one does not open.
  virtual EncStatus OpenCodec(const CodecSettings& settings) = 0;
  // Applies the rates of `settings` to the open codec.
  virtual EncStatus ChangeRates(const CodecSettings& settings) = 0;
  // Encodes these planes as picture number `pts` of the open codec.
  virtual EncStatus EncodePlanes(const I420View& planes, std::int64_t pts, const CodecPicture& picture,
                                 CodecOutput& output) = 0;
  // Lets the open codec give up the pictures it still holds.
  virtual void Drain() = 0;

  // The planes of the picture loaded last; nullopt when none was loaded
  // since the previous call.
  std::optional<I420View> TakeLoaded();

  CodecSettings settings_;  // those in force
  BgraToI420 converter_;
  I420View loaded_;  // the converter's planes once a picture is loaded
  std::int64_t pts_ = 0;
};

}  // namespace zenc
