/*
 * Sums what each encoded frame cost and turns the sums into averages, rates and extremes when a
 * report is taken. Adding and taking share one lock, so a frame counts in exactly one report.
 */
#include "GameProxy/FBCObjectEx/EncoderStatistics.h"

#include <algorithm>

namespace Zephorama::GAMESERVER {

void EncoderStatistics::AddFrame(std::uint32_t encode_ms, std::uint32_t bytes, std::uint32_t qp,
                                 std::uint32_t width, std::uint32_t height) {
  std::lock_guard<std::mutex> guard(lock_);
  t_.total_encode_ms_ += encode_ms;
  ++t_.frames_;
  t_.total_bytes_ += bytes;
  t_.total_qp_ += qp;
  t_.width_ = width;
  t_.height_ = height;
  t_.max_qp_ = std::max(t_.max_qp_, qp);
  // A minimum of 0 means none yet, so the first value replaces it; std::min alone would stay at 0.
  t_.min_qp_ = t_.min_qp_ == 0 ? qp : std::min(t_.min_qp_, qp);
  t_.max_encode_ms_ = std::max(t_.max_encode_ms_, encode_ms);
  t_.min_encode_ms_ = t_.min_encode_ms_ == 0 ? encode_ms : std::min(t_.min_encode_ms_, encode_ms);
  t_.max_frame_size_ = std::max(t_.max_frame_size_, bytes);
}

EncoderReport EncoderStatistics::Take(std::uint64_t elapsed_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  // The frame count and the elapsed time divide below, so 0 becomes 1.
  const std::uint64_t frames = t_.frames_ == 0 ? 1 : t_.frames_;
  const std::uint64_t time = t_.total_encode_ms_ == 0 ? 1 : t_.total_encode_ms_;
  const std::uint64_t elapsed = elapsed_ms == 0 ? 1 : elapsed_ms;
  EncoderReport r;
  r.fps = static_cast<std::uint32_t>(frames * 1000 / elapsed);
  r.enc_time = static_cast<std::uint32_t>(time / frames);
  // Bits per millisecond equal kbit/s: 250000 bytes over 1000 ms give 2000000 / 1000 = 2000.
  r.bit_rate = static_cast<std::uint32_t>(t_.total_bytes_ * 8 / elapsed);
  r.qp = static_cast<std::uint32_t>(t_.total_qp_ / frames);
  r.width = t_.width_;
  r.height = t_.height_;
  r.max_enc_time = t_.max_encode_ms_;
  r.min_enc_time = t_.min_encode_ms_;
  r.max_qp = t_.max_qp_;
  r.min_qp = t_.min_qp_;
  r.max_frame_size = t_.max_frame_size_;
  t_ = Totals{};
  return r;
}

}  // namespace Zephorama::GAMESERVER
