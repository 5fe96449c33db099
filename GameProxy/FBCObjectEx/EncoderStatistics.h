#pragma once
// The figures an encoder channel gathers frame by frame and reports once
// per interval; taking a report clears them. Guarded by its own lock (the
// encoding thread adds, the report thread takes).
#include <cstdint>
#include <mutex>
#include <string>

namespace Zephorama::GAMESERVER {

struct EncoderReport {
  std::uint32_t fps = 0;
  std::uint32_t enc_time = 0;  // ms per frame
  std::uint32_t bit_rate = 0;  // kbit/s
  std::uint32_t qp = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_enc_time = 0;
  std::uint32_t min_enc_time = 0;
  std::uint32_t max_qp = 0;
  std::uint32_t min_qp = 0;
  std::uint32_t max_frame_size = 0;
};

class EncoderStatistics {
 public:
  void AddFrame(std::uint32_t encode_ms, std::uint32_t bytes, std::uint32_t qp, std::uint32_t width,
                std::uint32_t height);
  // The report over `elapsed_ms`; an empty interval counts as one frame of 1 ms.
  EncoderReport Take(std::uint64_t elapsed_ms);

 private:
  struct Totals {
    std::uint64_t total_encode_ms_ = 0;
    std::uint32_t frames_ = 0;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t total_qp_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t min_qp_ = 0;
    std::uint32_t max_qp_ = 0;
    std::uint32_t max_encode_ms_ = 0;
    std::uint32_t min_encode_ms_ = 0;
    std::uint32_t max_frame_size_ = 0;
  };
  std::mutex lock_;
  Totals t_;  // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
