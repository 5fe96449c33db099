/*
 * Each stamp is the stream's base plus the time of the samples counted since, so arrival times set
 * the base at the start and otherwise only measure lag. Next moves the base forward once a lag has
 * outlasted kGapWait. Reset only clears a flag; the next call to Next then starts afresh.
 */
#include "libs/rtc_engine/SampleClock.h"

#include <algorithm>

namespace jq {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

}  // namespace

SampleClock::SampleClock(std::int32_t sample_rate) : sample_rate_(sample_rate > 0 ? sample_rate : 1) {}

// Whole seconds apart from the rest, so that a long session cannot overflow.
std::int64_t SampleClock::Elapsed() const {
  return samples_ / sample_rate_ * kSecondNs + samples_ % sample_rate_ * kSecondNs / sample_rate_;
}

SampleClock::Stamp SampleClock::Next(std::int64_t arrival_ns, std::int64_t samples) {
  Stamp stamp;
  if (!started_) {
    started_ = true;
    base_ns_ = arrival_ns;
    samples_ = 0;
    behind_since_ns_.reset();
  }
  const std::int64_t start_ns = base_ns_ + Elapsed();
  const std::int64_t behind_ns = arrival_ns - start_ns;
  if (behind_ns <= kGapTolerance.count()) {
    behind_since_ns_.reset();
  } else if (!behind_since_ns_) {
    behind_since_ns_ = arrival_ns;
    least_behind_ns_ = behind_ns;
  } else {
    least_behind_ns_ = std::min(least_behind_ns_, behind_ns);
    if (arrival_ns - *behind_since_ns_ >= kGapWait.count()) {
      // With lags of 150, 120 and 140 ms over the wait, the base moves by 120 ms. start_ns already
      // includes the elapsed samples, so samples_ must restart at 0 or they would count twice.
      base_ns_ = start_ns + least_behind_ns_;
      samples_ = 0;
      stamp.gap_ns = least_behind_ns_;
      behind_since_ns_.reset();
    }
  }
  stamp.pts_ns = base_ns_ + Elapsed();
  samples_ += std::max<std::int64_t>(samples, 0);
  return stamp;
}

void SampleClock::Reset() { started_ = false; }

}  // namespace jq
