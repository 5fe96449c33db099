#include "GameProxy/FBCObjectEx/EncodedRateGuard.h"

#include <chrono>

namespace Zephorama::GAMESERVER {

namespace {

constexpr auto kWindow = std::chrono::seconds(1);

}  // namespace

EncodedRateGuard::EncodedRateGuard(const Clock& clock) : clock_(clock), log_pace_(std::chrono::seconds(1), clock) {}

void EncodedRateGuard::SetMaxBitrate(std::uint32_t kbps) {
  // The frames so far kept the order they were made under: a new maximum
  // (the engine lowers it as the link narrows) judges the frames after it.
  if (kbps != max_kbps_) {
    frames_.clear();
    bytes_ = 0;
    skipping_ = false;
  }
  max_kbps_ = kbps;
}

void EncodedRateGuard::Forget(Clock::TimePoint now) {
  // A clock set back leaves no measure of the last second: start again.
  if (!frames_.empty() && now < frames_.back().first) {
    frames_.clear();
    bytes_ = 0;
  }
  while (!frames_.empty() && now - frames_.front().first >= kWindow) {
    bytes_ -= frames_.front().second;
    frames_.pop_front();
  }
}

EncodedRateGuard::Verdict EncodedRateGuard::BeforeFrame() {
  Forget(clock_.now());
  Verdict verdict;
  verdict.last_second_kbits = LastSecondBits() / 1000;
  if (max_kbps_ == 0) {
    skipping_ = false;
    return verdict;
  }
  const std::uint64_t max_bits = std::uint64_t{max_kbps_} * 1000;
  if (!skipping_ && LastSecondBits() * 100 > max_bits * kOvershootPercent) skipping_ = true;
  if (skipping_ && LastSecondBits() <= max_bits) skipping_ = false;
  verdict.skip = skipping_;
  if (verdict.skip) verdict.log_skipped = log_pace_.Admit();
  return verdict;
}

void EncodedRateGuard::AddFrame(std::uint32_t bytes) {
  const Clock::TimePoint now = clock_.now();
  Forget(now);
  if (frames_.size() == kMaxFramesKept) {
    bytes_ -= frames_.front().second;
    frames_.pop_front();
  }
  frames_.emplace_back(now, bytes);
  bytes_ += bytes;
}

}  // namespace Zephorama::GAMESERVER
