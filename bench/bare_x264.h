#pragma once
// Bare libx264 with the settings the encoder channel gives the encoder
// runtime: ultrafast/zerolatency, ABR with a VBV of three frames, no AQ,
// infinite GOP, parameter sets repeated, BT.709 limited VUI; fed I420
// pictures, it is the baseline the benchmarks compare the channel with.
// `threads` is x264's count of slice threads; by default the channel's.
// Header-only: each benchmark is a single program source.
#include <x264.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "libs/encoder_runtime/BgraToI420.h"
#include "libs/encoder_runtime/X264Threads.h"

namespace zeb_bench {

class BareX264 {
 public:
  static constexpr int kChannelThreads = -1;

  BareX264(std::uint32_t width, std::uint32_t height, int fps, int bitrate_kbps, int threads = kChannelThreads) {
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = threads != kChannelThreads
                      ? threads
                      : zenc::X264ThreadsFor(width, height, static_cast<std::uint32_t>(fps), 1,
                                             std::thread::hardware_concurrency());
    p.i_width = static_cast<int>(width);
    p.i_height = static_cast<int>(height);
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    p.rc.i_lookahead = 0;
    p.i_sync_lookahead = 0;
    p.i_scenecut_threshold = 0;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = bitrate_kbps;
    p.rc.i_vbv_buffer_size = std::max(bitrate_kbps * 1000 / fps * 3 / 1000, 1);
    p.rc.i_aq_mode = X264_AQ_NONE;
    p.vui.i_colorprim = 1;
    p.vui.i_transfer = 13;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    p.vui.i_chroma_loc = 1;
    x264_param_apply_profile(&p, "main");
    encoder_ = x264_encoder_open(&p);
  }
  ~BareX264() { x264_encoder_close(encoder_); }

  BareX264(const BareX264&) = delete;
  BareX264& operator=(const BareX264&) = delete;

  // The bytes of the frame out of this call (0 when none came out).
  std::size_t Encode(const zenc::I420View& view) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
      in.img.plane[i] = const_cast<std::uint8_t*>(view.planes[i]);
      in.img.i_stride[i] = view.strides[i];
    }
    in.i_type = frame_ == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = frame_++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size > 0) bytes_.assign(nals[0].p_payload, nals[0].p_payload + size);  // the one copy a sink makes too
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }

 private:
  x264_t* encoder_ = nullptr;
  std::int64_t frame_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zeb_bench
