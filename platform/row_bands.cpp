#include "platform/row_bands.h"

#include <algorithm>

namespace Zephorama::platform {

RowBands::RowBands(unsigned bands) {
  if (bands == 0) bands = std::max(1u, std::thread::hardware_concurrency());
  bands = std::min(bands, kMaxBands);
  ranges_.resize(bands);
  for (unsigned i = 1; i < bands; ++i) helpers_.emplace_back([this, i] { Help(i); });
}

RowBands::~RowBands() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

void RowBands::Run(std::uint32_t rows, std::uint32_t alignment, const BandFunction& function) {
  const unsigned bands = Bands();
  if (alignment == 0) alignment = 1;
  const std::uint32_t units = (rows + alignment - 1) / alignment;
  if (bands == 1 || units < bands) {
    function(0, rows);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (unsigned i = 0; i < bands; ++i) {
      const std::uint32_t begin = std::min(rows, units * i / bands * alignment);
      const std::uint32_t end = std::min(rows, units * (i + 1) / bands * alignment);
      ranges_[i] = {begin, end};
    }
    function_ = &function;
    pending_ = bands - 1;
    ++generation_;
  }
  wake_.notify_all();
  function(ranges_[0].first, ranges_[0].second);
  std::unique_lock<std::mutex> guard(lock_);
  done_.wait(guard, [this] { return pending_ == 0; });
  function_ = nullptr;
}

void RowBands::Help(unsigned index) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return quit_ || generation_ != seen; });
    if (quit_) return;
    seen = generation_;
    const auto range = ranges_[index];
    const BandFunction* function = function_;
    guard.unlock();
    if (range.first < range.second) (*function)(range.first, range.second);
    guard.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace Zephorama::platform
