/*
 * Encodes I420 pictures to HEVC with libx265. Opening builds a parameter struct that is kept
 * beside the encoder, because rate changes edit it and each picture is initialised from it.
 * EncodePlanes submits one picture and joins the returned NAL units into one output. Encoder and
 * parameters are replaced together, once a new encoder has opened.
 */
#include "libs/encoder_runtime/X265Codec.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include <x265.h>

namespace zenc {

namespace {

// The preset call comes first because it overwrites the whole struct, and the profile last so that
// it applies to the final values. False means that the library refused one of them.
bool FillParam(const CodecSettings& s, x265_param& p) {
  if (x265_param_default_preset(&p, s.realtime_preset ? "ultrafast" : "veryfast", "zerolatency") < 0) return false;
  p.logLevel = X265_LOG_NONE;
  p.bEnablePsnr = 0;
  p.bEnableSsim = 0;
  p.sourceWidth = static_cast<int>(s.width);
  p.sourceHeight = static_cast<int>(s.height);
  p.internalCsp = X265_CSP_I420;
  p.fpsNum = s.fps_num;
  p.fpsDenom = s.fps_den;
  p.bframes = 0;
  p.lookaheadDepth = 0;
  p.scenecutThreshold = 0;
  // libx265 takes -1 as an endless GOP, with no periodic key frames.
  p.keyframeMax = s.gop_length == kInfiniteGopLength ? -1 : static_cast<int>(s.gop_length);
  // The GOP is also the IDR period: an open GOP would make the periodic key
  // frames CRA pictures.
  p.bOpenGOP = 0;
  p.bIntraRefresh = s.intra_refresh ? 1 : 0;
  // Replaces the GOP length set above: a GOP of 60 with a refresh period of 30 gives 30.
  if (s.intra_refresh) p.keyframeMax = static_cast<int>(s.intra_refresh_period);
  p.bRepeatHeaders = s.repeat_headers ? 1 : 0;
  p.bAnnexB = 1;
  p.rc.rateControlMode = X265_RC_ABR;
  // Rates go in as kbit: 5000000 becomes 5000. VbvKbits lifts a buffer below 1000 bits to 1, as 0
  // would switch the VBV off.
  p.rc.bitrate = I420CodecBase::Kbits(s.average_bitrate);
  p.rc.vbvMaxBitrate = I420CodecBase::Kbits(s.max_bitrate);
  p.rc.vbvBufferSize = I420CodecBase::VbvKbits(s);
  // One QP range serves P and intra pictures alike, so the wider bound wins: minimums of 18 and 22
  // give 18, maximums of 40 and 44 give 44.
  if (s.min_qp_enabled) p.rc.qpMin = static_cast<int>(std::min(s.min_qp.qpInterP, s.min_qp.qpIntra));
  if (s.max_qp_enabled) p.rc.qpMax = static_cast<int>(std::max(s.max_qp.qpInterP, s.max_qp.qpIntra));
  p.rc.aqMode = s.aq ? X265_AQ_VARIANCE : X265_AQ_NONE;
  // The full-range flag is part of the video signal type, which is written only when this is set.
  p.vui.bEnableVideoSignalTypePresentFlag = 1;
  p.vui.bEnableVideoFullRangeFlag = s.vui.videoFullRangeFlag != 0 ? 1 : 0;
  if (s.vui.colourDescriptionPresentFlag != 0) {
    p.vui.bEnableColorDescriptionPresentFlag = 1;
    p.vui.colorPrimaries = static_cast<int>(s.vui.colourPrimaries);
    p.vui.transferCharacteristics = static_cast<int>(s.vui.transferCharacteristics);
    p.vui.matrixCoeffs = static_cast<int>(s.vui.colourMatrix);
  }
  if (s.vui.chromaSampleLocationFlag != 0) {
    p.vui.bEnableChromaLocInfoPresentFlag = 1;
    p.vui.chromaSampleLocTypeTopField = static_cast<int>(s.vui.chromaSampleLocationTop);
    p.vui.chromaSampleLocTypeBottomField = static_cast<int>(s.vui.chromaSampleLocationBot);
  }
  // Main profile means 8-bit 4:2:0, which matches the I420 input.
  return x265_param_apply_profile(&p, "main") == 0;
}

std::uint32_t PictureType(int type) {
  switch (type) {
    case X265_TYPE_IDR: return kPicTypeIdr;
    case X265_TYPE_I: return kPicTypeI;
    case X265_TYPE_P: return kPicTypeP;
    case X265_TYPE_B:
    case X265_TYPE_BREF: return kPicTypeB;
    default: return kPicTypeUnknown;
  }
}

}  // namespace

// The two overloads let one deleter type serve both the encoder's and the parameters' unique_ptr.
void X265Codec::Closer::operator()(x265_encoder* encoder) const { x265_encoder_close(encoder); }

void X265Codec::Closer::operator()(x265_param* param) const { x265_param_free(param); }

// Works on local objects until the encoder is open, so each early return frees the new parameters
// and leaves the running encoder alone.
EncStatus X265Codec::OpenCodec(const CodecSettings& settings) {
  std::unique_ptr<x265_param, Closer> param(x265_param_alloc());
  if (param == nullptr) return kEncOutOfMemory;
  if (!FillParam(settings, *param)) return kEncInvalidParam;
  x265_encoder* encoder = x265_encoder_open(param.get());
  if (encoder == nullptr) return kEncInvalidParam;
  // Closes the old encoder while its own parameters still exist; the next line then replaces
  // those.
  encoder_.reset(encoder);
  param_ = std::move(param);
  return kEncSuccess;
}

// Edits the kept parameters, so every setting besides the rates reaches the encoder as it was at
// opening.
EncStatus X265Codec::ChangeRates(const CodecSettings& settings) {
  param_->rc.bitrate = I420CodecBase::Kbits(settings.average_bitrate);
  param_->rc.vbvMaxBitrate = I420CodecBase::Kbits(settings.max_bitrate);
  param_->rc.vbvBufferSize = I420CodecBase::VbvKbits(settings);
  if (x265_encoder_reconfig(encoder_.get(), param_.get()) < 0) return kEncInvalidParam;
  return kEncSuccess;
}

EncStatus X265Codec::EncodePlanes(const I420View& planes, std::int64_t pts, const CodecPicture& picture,
                                  CodecOutput& output) {
  x265_picture in;
  // Takes the colour space and bit depth from the parameters, so the planes are read as the
  // encoder was set up.
  x265_picture_init(param_.get(), &in);
  for (int i = 0; i < 3; ++i) {
    // The picture struct has untyped, non-const plane pointers; the encoder does not write to
    // them.
    in.planes[i] = const_cast<std::uint8_t*>(planes.planes[i]);
    in.stride[i] = planes.strides[i];
  }
  in.sliceType = picture.force_idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
  in.pts = pts;
  // Has to outlive the encode call, as the input picture keeps a pointer into it.
  std::vector<x265_sei_payload> sei(picture.sei_count);
  for (std::uint32_t i = 0; i < picture.sei_count; ++i) {
    sei[i].payloadSize = static_cast<int>(picture.sei[i].payloadSize);
    sei[i].payloadType = static_cast<SEIPayloadType>(picture.sei[i].payloadType);
    sei[i].payload = const_cast<std::uint8_t*>(picture.sei[i].payload);
  }
  in.userSEI.numPayloads = static_cast<int>(sei.size());
  in.userSEI.payloads = sei.empty() ? nullptr : sei.data();
  x265_picture out;
  x265_picture_init(param_.get(), &out);
  x265_nal* nals = nullptr;
  std::uint32_t nal_count = 0;
  const int result = x265_encoder_encode(encoder_.get(), &nals, &nal_count, &in, &out);
  // 0 means that no picture came out. With zero latency each input should give one at once, so
  // this is an error just as a negative result is.
  if (result <= 0 || nal_count == 0) return kEncGeneric;
  output.bytes.clear();
  // Each NAL unit is appended by its own pointer and size, so nothing depends on how they lie in
  // memory. The copy is needed because the library reuses its NAL storage on the next call.
  for (std::uint32_t i = 0; i < nal_count; ++i) {
    output.bytes.insert(output.bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
  }
  output.picture_type = PictureType(out.sliceType);
  // The average QP is fractional and is rounded to the nearest whole number: 26.4 gives 26 and
  // 27.6 gives 28.
  output.average_qp = out.frameData.qp > 0 ? static_cast<std::uint32_t>(out.frameData.qp + 0.5) : 0;
  return kEncSuccess;
}

void X265Codec::Drain() {
  x265_nal* nals = nullptr;
  std::uint32_t nal_count = 0;
  // Zero latency keeps nothing back; draining is bounded all the same.
  for (int i = 0; i < 16; ++i) {
    // A null input flushes the encoder. The loop stops at the first call that returns no picture
    // or an error, and what does come out is dropped.
    if (x265_encoder_encode(encoder_.get(), &nals, &nal_count, nullptr, nullptr) <= 0) break;
  }
}

}  // namespace zenc
