#include "libs/rtc_engine/SendDelay.h"

namespace jq {

namespace {

// A frame the parser dropped leaves its hand-over time behind; the oldest
// go once this many wait, so a lost pairing heals.
constexpr std::size_t kMostWaiting = 64;

}  // namespace

void SendDelay::HandedOver(std::int64_t now_us) {
  std::lock_guard<std::mutex> guard(lock_);
  handed_over_us_.push_back(now_us);
  if (handed_over_us_.size() > kMostWaiting) handed_over_us_.pop_front();
}

void SendDelay::Payloading(std::int64_t now_us) {
  std::lock_guard<std::mutex> guard(lock_);
  if (handed_over_us_.empty()) return;
  const std::int64_t waited = now_us - handed_over_us_.front();
  handed_over_us_.pop_front();
  if (waited < 0) return;
  total_us_ += waited;
  ++frames_;
}

std::int64_t SendDelay::TakeMeanMs() {
  std::lock_guard<std::mutex> guard(lock_);
  const std::int64_t mean = frames_ > 0 ? (total_us_ / frames_ + 500) / 1000 : 0;
  total_us_ = 0;
  frames_ = 0;
  return mean;
}

}  // namespace jq
