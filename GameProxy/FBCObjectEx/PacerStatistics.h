#pragma once
// The call-time figures of a pacer, gathered per window of at least one
// second by the loop and taken by other threads. Single words, each atomic;
// a taken copy may mix values of two windows.
#include <atomic>
#include <cstdint>

#include "GameProxy/FBCObjectEx/CFBCBaseThread.h"

namespace Zephorama::GAMESERVER {

class PacerStatistics {
 public:
  // Before a call: opens a window when none is open.
  void BeforeCall(std::uint64_t now_ms);
  // After a call that took `elapsed_ms`: counts it and, when the window is
  // at least 1000 ms old at `now_ms`, closes it.
  void AfterCall(float elapsed_ms, std::uint64_t now_ms);
  // Clears the window start: a new window begins with the next call.
  void RestartWindow() { window_start_ms_.store(0, std::memory_order_relaxed); }
  // 1 with the figures of the last closed window, once per window; else 0.
  int Take(FrameStats* out);

 private:
  std::atomic<std::int32_t> frames_{0};
  std::atomic<std::uint64_t> window_start_ms_{0};  // 0: no open window
  std::atomic<float> total_ms_{0};
  std::atomic<float> min_ms_{0};
  std::atomic<float> max_ms_{0};
  std::atomic<float> fps_{0};
  std::atomic<float> avg_ms_{0};
  std::atomic<std::int32_t> ready_{0};
};

}  // namespace Zephorama::GAMESERVER
