/*
 * Feeds each access unit to a libavcodec decoder as one packet, then drains the pictures it yields
 * into tightly packed I420 planes. The constructor builds the codec context, packet and frame that
 * every Decode call reuses, and the destructor frees them. Failures add up in errors_, while
 * pictures are appended to pictures_ in the order the decoder puts them out.
 */
#include "fbcobjectex/av_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace fbc_test {

struct AvDecoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

AvDecoder::AvDecoder(bool hevc) : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  state_->context = avcodec_alloc_context3(codec);
  // A single thread and the low-delay flag keep the decoder from holding pictures back, so a
  // picture can come out of the call that sent its data.
  state_->context->thread_count = 1;
  state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Makes the decoder report detected damage as an error instead of passing over it, so it reaches
  // errors_.
  state_->context->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  if (avcodec_open2(state_->context, codec, nullptr) < 0) ++errors_;
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

AvDecoder::~AvDecoder() {
  av_frame_free(&state_->frame);
  av_packet_free(&state_->packet);
  avcodec_free_context(&state_->context);
}

bool AvDecoder::Decode(const std::vector<std::uint8_t>& access_unit) {
  if (av_new_packet(state_->packet, static_cast<int>(access_unit.size())) < 0) return false;
  std::copy(access_unit.begin(), access_unit.end(), state_->packet->data);
  const int sent = avcodec_send_packet(state_->context, state_->packet);
  // The decoder keeps its own reference to the data it accepted, so the packet is released on both
  // paths and is empty for the next call.
  av_packet_unref(state_->packet);
  if (sent < 0) {
    ++errors_;
    return false;
  }
  for (;;) {
    const int got = avcodec_receive_frame(state_->context, state_->frame);
    // EAGAIN is the normal end: the packet is used up and the decoder wants more input.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) {
      ++errors_;
      return false;
    }
    const AVFrame& f = *state_->frame;
    if (f.decode_error_flags != 0 || (f.flags & AV_FRAME_FLAG_CORRUPT) != 0) ++errors_;
    DecodedPicture p;
    p.width = f.width;
    p.height = f.height;
    p.key = f.key_frame != 0;
    p.intra = f.pict_type == AV_PICTURE_TYPE_I;
    const auto copy_plane = [&](int plane, int w, int h, std::vector<std::uint8_t>& out) {
      out.resize(static_cast<std::size_t>(w) * h);
      for (int row = 0; row < h; ++row) {
        // A decoder row can be longer than the picture is wide, so rows are copied singly and the
        // padding between them is dropped.
        std::copy(f.data[plane] + row * f.linesize[plane], f.data[plane] + row * f.linesize[plane] + w,
                  out.begin() + static_cast<std::ptrdiff_t>(row) * w);
      }
    };
    copy_plane(0, f.width, f.height, p.y);
    copy_plane(1, f.width / 2, f.height / 2, p.u);
    copy_plane(2, f.width / 2, f.height / 2, p.v);
    pictures_.push_back(std::move(p));
    av_frame_unref(state_->frame);
  }
  return true;
}

}  // namespace fbc_test
