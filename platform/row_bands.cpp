/*
 * Shares rows out among threads through one atomic counter. Run lays out the bands, raises the
 * generation to wake the helpers and takes bands itself, then returns once the finished bands add
 * up and no helper is still inside. An object has one set of bands, counter and function, so calls
 * of Run on it must not overlap.
 */
#include "platform/row_bands.h"

#include <sched.h>

#include <algorithm>

#include "platform/agent_thread.h"

namespace Zephorama::platform {

namespace {
// The processors this process may run on (a CPU set or affinity mask may
// allow fewer than the machine has).
unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

RowBands::RowBands(unsigned threads) {
  if (threads == 0) threads = UsableProcessors();
  threads = std::min(threads, kMaxThreads);
  for (unsigned i = 1; i < threads; ++i) helpers_.push_back(StartAgentThread([this] { Help(); }));
}

RowBands::~RowBands() {
  {
    // Set under the lock, so a helper that has just tested its condition cannot fall asleep past
    // the notice.
    std::lock_guard<std::mutex> guard(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

void RowBands::Run(std::uint32_t rows, std::uint32_t alignment, const BandFunction& function) {
  if (alignment == 0) alignment = 1;
  // For 1080 rows, alignment 16 and 4 threads this gives 68 units and 8 bands. Band 0 is rows 0 to
  // 128, band 1 is 128 to 272, and the last runs from 944 to 1080, cut from 1088.
  const std::uint32_t units = (rows + alignment - 1) / alignment;
  const std::uint32_t bands = std::min<std::uint32_t>(units, Threads() * kBandsPerThread);
  // Zero rows also come this way: the function is then called once with (0, 0).
  if (Threads() == 1 || bands < 2) {
    function(0, rows);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    ranges_.resize(bands);
    for (std::uint32_t i = 0; i < bands; ++i) {
      ranges_[i] = {std::min(rows, units * i / bands * alignment), std::min(rows, units * (i + 1) / bands * alignment)};
    }
    function_ = &function;
    finished_bands_ = 0;
    next_band_.store(0);
    ++generation_;
  }
  wake_.notify_all();
  TakeBands();
  std::unique_lock<std::mutex> guard(lock_);
  // Also waits for helpers still inside this run, so none reads the bands while the next run lays them out.
  done_.wait(guard, [&] { return finished_bands_ == ranges_.size() && active_helpers_ == 0; });
  function_ = nullptr;
}

void RowBands::TakeBands() {
  std::uint32_t finished = 0;
  for (;;) {
    const std::uint32_t band = next_band_.fetch_add(1);
    if (band >= ranges_.size()) break;
    const auto range = ranges_[band];
    if (range.first < range.second) (*function_)(range.first, range.second);
    ++finished;
  }
  if (finished == 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  finished_bands_ += finished;
  if (finished_bands_ == ranges_.size()) done_.notify_all();
}

void RowBands::Help() {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return quit_ || generation_ != seen; });
    if (quit_) return;
    seen = generation_;
    // Counted before the lock is released, so Run cannot return while this helper is about to take
    // bands. A helper that wakes after the run finds no band left.
    ++active_helpers_;
    guard.unlock();
    TakeBands();
    guard.lock();
    if (--active_helpers_ == 0) done_.notify_all();
  }
}

}  // namespace Zephorama::platform
