#pragma once
// Splits a picture's rows into bands and runs one function on each band in
// parallel: the calling thread takes the first band, a fixed set of helper
// threads the others. Used by per-frame pixel work (scaling, colour
// conversion) that must keep up with the frame rate.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Zephorama::platform {

class RowBands {
 public:
  using BandFunction = std::function<void(std::uint32_t begin, std::uint32_t end)>;

  // `bands` of 0 picks one per processor, at most kMaxBands.
  explicit RowBands(unsigned bands = 0);
  ~RowBands();
  RowBands(const RowBands&) = delete;
  RowBands& operator=(const RowBands&) = delete;

  static constexpr unsigned kMaxBands = 4;

  unsigned Bands() const { return static_cast<unsigned>(helpers_.size()) + 1; }
  // Runs `function` over [0, rows) in bands whose starts are multiples of
  // `alignment`; returns when every band is done.
  void Run(std::uint32_t rows, std::uint32_t alignment, const BandFunction& function);

 private:
  void Help(unsigned index);

  std::vector<std::thread> helpers_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const BandFunction* function_ = nullptr;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
  std::uint64_t generation_ = 0;
  unsigned pending_ = 0;
  bool quit_ = false;
};

}  // namespace Zephorama::platform
