/*
 * Guards and sequences the calls to a software codec, leaving the library work to the virtual
 * methods. Load converts a picture and keeps its planes, and Encode takes them and passes them on
 * with the next number.
 */
#include "libs/encoder_runtime/I420CodecBase.h"

#include <utility>

namespace zenc {

namespace {

bool SameQp(const QP& a, const QP& b) { return a.qpInterP == b.qpInterP && a.qpIntra == b.qpIntra; }

}  // namespace

bool I420CodecBase::OnlyRatesDiffer(const CodecSettings& a, const CodecSettings& b) {
  return a.realtime_preset == b.realtime_preset && a.fps_num == b.fps_num && a.fps_den == b.fps_den &&
         a.gop_length == b.gop_length && a.min_qp_enabled == b.min_qp_enabled &&
         a.max_qp_enabled == b.max_qp_enabled && SameQp(a.min_qp, b.min_qp) && SameQp(a.max_qp, b.max_qp) &&
         a.aq == b.aq && a.repeat_headers == b.repeat_headers && a.intra_refresh == b.intra_refresh &&
         a.intra_refresh_period == b.intra_refresh_period;
}

EncStatus I420CodecBase::Open(const CodecSettings& settings) {
  const EncStatus status = OpenCodec(settings);
  // Stored only on success, so after a failed reopen the settings still describe the codec that
  // stayed open.
  if (status == kEncSuccess) settings_ = settings;
  return status;
}

// A bit rate going from 5000000 to 3000000 is applied in place; a GOP length going from 60 to 120
// reopens the codec.
EncStatus I420CodecBase::Change(const CodecSettings& settings) {
  if (!IsOpen()) return kEncNotInitialized;
  if (settings.width != settings_.width || settings.height != settings_.height ||
      !OnlyRatesDiffer(settings, settings_)) {
    return Open(settings);
  }
  const EncStatus status = ChangeRates(settings);
  if (status == kEncSuccess) settings_ = settings;
  return status;
}

EncStatus I420CodecBase::Load(const CodecPicture& picture) {
  // Forgets the earlier picture first, so a failed load cannot lead to encoding an old one.
  loaded_ = I420View{};
  if (!IsOpen()) return kEncNotInitialized;
  I420View planes;
  if (!converter_.Convert(picture.bgra, picture.row_bytes, picture.width, picture.height, planes)) {
    return kEncInvalidParam;
  }
  loaded_ = planes;
  return kEncSuccess;
}

EncStatus I420CodecBase::Encode(const CodecPicture& picture, CodecOutput& output) {
  if (!IsOpen()) return kEncNotInitialized;
  const std::optional<I420View> loaded = TakeLoaded();
  if (!loaded) return kEncInvalidCall;
  // The number advances even when encoding fails, so no two attempts share one.
  return EncodePlanes(*loaded, pts_++, picture, output);
}

void I420CodecBase::EndOfStream() {
  if (IsOpen()) Drain();
}

std::optional<I420View> I420CodecBase::TakeLoaded() {
  if (loaded_.planes[0] == nullptr) return std::nullopt;
  // Leaves an empty view behind, so a second Encode without a new Load is refused.
  return std::exchange(loaded_, I420View{});
}

}  // namespace zenc
