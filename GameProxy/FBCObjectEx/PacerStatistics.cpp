/*
 * Turns call durations into minimum, maximum, average and frame rate. The loop brackets each call
 * with BeforeCall and AfterCall; AfterCall closes a window and sets ready_, which Take clears when
 * it copies the figures out.
 */
#include "GameProxy/FBCObjectEx/PacerStatistics.h"

namespace Zephorama::GAMESERVER {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::uint64_t kWindowMs = 1000;
}  // namespace

void PacerStatistics::BeforeCall(std::uint64_t now_ms) {
  if (window_start_ms_.load(kRelaxed) != 0) return;
  // 0 stands for no open window, so a clock reading of 0 is stored as 1.
  window_start_ms_.store(now_ms == 0 ? 1 : now_ms, kRelaxed);
  frames_.store(0, kRelaxed);
}

void PacerStatistics::AfterCall(float elapsed_ms, std::uint64_t now_ms) {
  frames_.fetch_add(1, kRelaxed);
  const float max = max_ms_.load(kRelaxed);
  // 0 means no value yet; only Take resets both extremes, so they span windows that were not
  // taken.
  if (max == 0 || elapsed_ms > max) max_ms_.store(elapsed_ms, kRelaxed);
  const float min = min_ms_.load(kRelaxed);
  if (min == 0 || min > elapsed_ms) min_ms_.store(elapsed_ms, kRelaxed);
  total_ms_.store(total_ms_.load(kRelaxed) + elapsed_ms, kRelaxed);

  const std::uint64_t start = window_start_ms_.load(kRelaxed);
  if (start == 0 || now_ms < start + kWindowMs) return;
  const std::int32_t frames = frames_.load(kRelaxed);
  // 60 calls in a window from 5000 to 6020 ms give 60 / 1.02, about 58.8 fps.
  const double window_s = static_cast<double>(now_ms - start) / 1000.0;
  fps_.store(static_cast<float>(frames / window_s), kRelaxed);
  avg_ms_.store(total_ms_.load(kRelaxed) / static_cast<float>(frames == 0 ? 1 : frames), kRelaxed);
  frames_.store(0, kRelaxed);
  ready_.store(1, kRelaxed);
  total_ms_.store(0, kRelaxed);
  window_start_ms_.store(0, kRelaxed);
}

int PacerStatistics::Take(FrameStats* out) {
  if (out == nullptr || ready_.load(kRelaxed) == 0) return 0;
  out->min_ms = min_ms_.load(kRelaxed);
  out->max_ms = max_ms_.load(kRelaxed);
  out->fps = fps_.load(kRelaxed);
  out->avg_ms = avg_ms_.load(kRelaxed);
  out->ready = 1;
  ready_.store(0, kRelaxed);
  max_ms_.store(0, kRelaxed);
  min_ms_.store(0, kRelaxed);
  return 1;
}

}  // namespace Zephorama::GAMESERVER
