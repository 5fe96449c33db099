/*
 * Encodes I420 pictures to H.264 with libx264. FillParam turns the settings into the library's
 * parameters for opening, ChangeRates adjusts the rates of the running encoder, and EncodePlanes
 * sends one picture in and copies its access unit out. The encoder handle is shared by all of them
 * and is replaced only after a new one has opened.
 */
#include "libs/encoder_runtime/X264Codec.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <x264.h>

#include "libs/encoder_runtime/X264Threads.h"

namespace zenc {

namespace {

// The order matters: the preset call fills in the whole struct, so it comes first, and the profile
// is applied last, over the final values. False means that the library refused the preset or the
// profile.
bool FillParam(const CodecSettings& s, x264_param_t& p) {
  if (x264_param_default_preset(&p, s.realtime_preset ? "ultrafast" : "veryfast", "zerolatency") < 0) return false;
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = X264ThreadsFor(s.width, s.height, s.fps_num, s.fps_den, std::thread::hardware_concurrency());
  p.i_width = static_cast<int>(s.width);
  p.i_height = static_cast<int>(s.height);
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = s.fps_num;
  p.i_fps_den = s.fps_den;
  // Constant frame rate: variable-rate input would hold every picture back
  // until the next one arrives.
  p.b_vfr_input = 0;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  // No key pictures at scene cuts: they come from the interval below or from a forced IDR.
  p.i_scenecut_threshold = 0;
  p.i_keyint_max = s.gop_length == kInfiniteGopLength ? X264_KEYINT_MAX_INFINITE : static_cast<int>(s.gop_length);
  p.b_intra_refresh = s.intra_refresh ? 1 : 0;
  // Has to follow the GOP length, which it replaces: a GOP of 60 with a refresh period of 30 gives
  // 30.
  if (s.intra_refresh) p.i_keyint_max = static_cast<int>(s.intra_refresh_period);
  p.b_repeat_headers = s.repeat_headers ? 1 : 0;
  p.b_annexb = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  // The library counts in kbit, so 5000000 becomes 5000, and a buffer of 166666 bits becomes 166.
  p.rc.i_bitrate = I420CodecBase::Kbits(s.average_bitrate);
  p.rc.i_vbv_max_bitrate = I420CodecBase::Kbits(s.max_bitrate);
  p.rc.i_vbv_buffer_size = I420CodecBase::VbvKbits(s);
  // The library has one range for all picture types, so the looser limit is taken: minimums of 18
  // for P and 22 for intra give 18. The maximum below takes the larger value in the same way.
  if (s.min_qp_enabled) p.rc.i_qp_min = static_cast<int>(std::min(s.min_qp.qpInterP, s.min_qp.qpIntra));
  if (s.max_qp_enabled) p.rc.i_qp_max = static_cast<int>(std::max(s.max_qp.qpInterP, s.max_qp.qpIntra));
  p.rc.i_aq_mode = s.aq ? X264_AQ_VARIANCE : X264_AQ_NONE;
  if (s.vui.colourDescriptionPresentFlag != 0) {
    p.vui.i_colorprim = static_cast<int>(s.vui.colourPrimaries);
    p.vui.i_transfer = static_cast<int>(s.vui.transferCharacteristics);
    p.vui.i_colmatrix = static_cast<int>(s.vui.colourMatrix);
  }
  p.vui.b_fullrange = s.vui.videoFullRangeFlag != 0 ? 1 : 0;
  if (s.vui.chromaSampleLocationFlag != 0) p.vui.i_chroma_loc = static_cast<int>(s.vui.chromaSampleLocationTop);
  return x264_param_apply_profile(&p, "main") == 0;
}

// Types not listed here, such as ones a later library adds, come out as unknown.
std::uint32_t PictureType(int type) {
  switch (type) {
    case X264_TYPE_IDR: return kPicTypeIdr;
    case X264_TYPE_I: return kPicTypeI;
    case X264_TYPE_P: return kPicTypeP;
    case X264_TYPE_B:
    case X264_TYPE_BREF: return kPicTypeB;
    default: return kPicTypeUnknown;
  }
}

}  // namespace

void X264Codec::Closer::operator()(x264_t* encoder) const { x264_encoder_close(encoder); }

// While the new encoder opens, the old one still exists. The reset closes it, so a failure before
// that point leaves it usable.
EncStatus X264Codec::OpenCodec(const CodecSettings& settings) {
  x264_param_t param;
  if (!FillParam(settings, param)) return kEncInvalidParam;
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) return kEncInvalidParam;
  encoder_.reset(encoder);
  return kEncSuccess;
}

EncStatus X264Codec::ChangeRates(const CodecSettings& settings) {
  x264_param_t param;
  // Starting from the encoder's current parameters leaves all but the three rate values as they
  // were.
  x264_encoder_parameters(encoder_.get(), &param);
  param.rc.i_bitrate = I420CodecBase::Kbits(settings.average_bitrate);
  param.rc.i_vbv_max_bitrate = I420CodecBase::Kbits(settings.max_bitrate);
  param.rc.i_vbv_buffer_size = I420CodecBase::VbvKbits(settings);
  if (x264_encoder_reconfig(encoder_.get(), &param) < 0) return kEncInvalidParam;
  return kEncSuccess;
}

EncStatus X264Codec::EncodePlanes(const I420View& planes, std::int64_t pts, const CodecPicture& picture,
                                  CodecOutput& output) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    // The library's struct wants non-const pointers, but the encoder only reads the planes.
    in.img.plane[i] = const_cast<std::uint8_t*>(planes.planes[i]);
    in.img.i_stride[i] = planes.strides[i];
  }
  // With the automatic type, the encoder places key pictures by its own interval.
  in.i_type = picture.force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  in.i_pts = pts;
  // This array must live until the encode call returns, since the input picture points into it.
  // The payload bytes stay the caller's.
  std::vector<x264_sei_payload_t> sei(picture.sei_count);
  for (std::uint32_t i = 0; i < picture.sei_count; ++i) {
    sei[i].payload_size = static_cast<int>(picture.sei[i].payloadSize);
    sei[i].payload_type = static_cast<int>(picture.sei[i].payloadType);
    sei[i].payload = const_cast<std::uint8_t*>(picture.sei[i].payload);
  }
  in.extra_sei.num_payloads = static_cast<int>(sei.size());
  in.extra_sei.payloads = sei.empty() ? nullptr : sei.data();
  // Without a free function the library does not try to release the payloads, which it does not
  // own.
  in.extra_sei.sei_free = nullptr;
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(encoder_.get(), &nals, &nal_count, &in, &out);
  if (size < 0) return kEncGeneric;
  if (size == 0 || nal_count == 0) return kEncGeneric;  // zero latency: every picture gives an access unit
  // The payloads of one access unit lie back to back.
  output.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
  output.picture_type = PictureType(out.i_type);
  // The field holds the QP plus one: 27 is reported as 26, and 0, meaning no value, is reported as
  // 0.
  output.average_qp = out.i_qpplus1 > 0 ? static_cast<std::uint32_t>(out.i_qpplus1 - 1) : 0;
  return kEncSuccess;
}

// A null input picture asks the encoder for what it still holds. The output is dropped, and an
// error ends the loop, as the count might then never reach zero.
void X264Codec::Drain() {
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_picture_t out;
  while (x264_encoder_delayed_frames(encoder_.get()) > 0) {
    if (x264_encoder_encode(encoder_.get(), &nals, &nal_count, nullptr, &out) < 0) break;
  }
}

}  // namespace zenc
