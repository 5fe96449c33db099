#pragma once
// Splits a picture's rows into bands and runs one function on each band in
// parallel: the calling thread and a fixed set of helper threads take bands
// until none is left, so a helper that is not scheduled in time only leaves
// more bands to the others. Used by per-frame pixel work (scaling, colour
// conversion) that must keep up with the frame rate.
#include <atomic>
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

  // `threads` of 0 picks one per processor the process may use, at most
  // kMaxThreads (the caller included).
  explicit RowBands(unsigned threads = 0);
  ~RowBands();
  RowBands(const RowBands&) = delete;
  RowBands& operator=(const RowBands&) = delete;

  static constexpr unsigned kMaxThreads = 8;
  // Bands per thread: small enough to share out evenly.
  static constexpr unsigned kBandsPerThread = 2;

  unsigned Threads() const { return static_cast<unsigned>(helpers_.size()) + 1; }
  // Runs `function` over [0, rows) in bands whose starts are multiples of
  // `alignment`; returns when every band is done.
  void Run(std::uint32_t rows, std::uint32_t alignment, const BandFunction& function);

 private:
  void Help();
  // Takes and runs bands of the current run until none is left.
  void TakeBands();

  std::vector<std::thread> helpers_;
  std::mutex lock_;
  std::condition_variable wake_;  // waited on with lock_
  std::condition_variable done_;  // waited on with lock_
  // Laid out under lock_ before a run is announced; the band takers read
  // them without the lock while the run lasts, and Run waits for every taker
  // before they change again.
  const BandFunction* function_ = nullptr;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
  std::atomic<std::uint32_t> next_band_{0};
  std::uint32_t finished_bands_ = 0;  // guarded by lock_
  unsigned active_helpers_ = 0;       // guarded by lock_
  std::uint64_t generation_ = 0;      // guarded by lock_
  bool quit_ = false;                 // guarded by lock_
};

}  // namespace Zephorama::platform
