#include "libs/rtc_engine/RateAdaptation.h"

#include <algorithm>
#include <cstdlib>

namespace jq {

namespace {

// The floor when the order names no minimum: below it a game picture is no
// longer worth sending.
constexpr std::int32_t kLowestKbps = 200;
constexpr std::int32_t kChangeShare = 20;  // a twentieth of the rate last told
constexpr std::int64_t kCutSpacingMs = 250;
constexpr std::int64_t kRiseSpacingMs = 1000;

std::optional<std::int32_t> Positive(std::int32_t value) {
  return value > 0 ? std::optional<std::int32_t>(value) : std::nullopt;
}

template <class... Rest>
std::optional<std::int32_t> FirstPositive(std::optional<std::int32_t> first, Rest... rest) {
  if (first) return first;
  if constexpr (sizeof...(rest) > 0) return FirstPositive(rest...);
  return std::nullopt;
}

}  // namespace

RateAdaptation::RateAdaptation(const BitrateConfig& initial) : initial_(initial) {
  std::lock_guard<std::mutex> guard(lock_);
  ApplyBounds();
}

std::optional<RateAdaptation::Bounds> RateAdaptation::BoundsOf(const BitrateConfig& initial,
                                                               const std::optional<BitrateConfig>& order) {
  const BitrateConfig none;
  const BitrateConfig& given = order ? *order : none;
  std::optional<std::int32_t> ceiling = FirstPositive(Positive(given.start_kbps), Positive(initial.start_kbps),
                                                      Positive(given.max_kbps), Positive(initial.max_kbps));
  if (!ceiling) return std::nullopt;
  if (const auto max = FirstPositive(Positive(given.max_kbps), Positive(initial.max_kbps))) {
    ceiling = std::min(*ceiling, *max);
  }
  const bool order_has_min = given.min_kbps > 0 && given.min_kbps < given.max_kbps;
  const std::int32_t min =
      order_has_min ? given.min_kbps : FirstPositive(Positive(initial.min_kbps)).value_or(kLowestKbps);
  return Bounds{std::min(min, *ceiling), *ceiling};
}

void RateAdaptation::ApplyBounds() {
  bounds_ = BoundsOf(initial_, order_);
  if (!bounds_) return;
  if (!estimator_) estimator_.emplace(static_cast<std::int64_t>(bounds_->ceiling_kbps) * 1000);
  estimator_->SetBounds(static_cast<std::int64_t>(bounds_->min_kbps) * 1000,
                        static_cast<std::int64_t>(bounds_->ceiling_kbps) * 1000);
}

void RateAdaptation::SetOrder(const BitrateConfig& order) {
  std::lock_guard<std::mutex> guard(lock_);
  order_ = order;
  ApplyBounds();
}

std::optional<std::int32_t> RateAdaptation::OnFeedback(const std::vector<PacketFeedback>& packets,
                                                       std::int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!estimator_) return std::nullopt;
  estimator_->OnFeedback(packets, now_ms);
  return Tell(now_ms);
}

std::optional<std::int32_t> RateAdaptation::OnReceiverReport(std::optional<double> fraction_lost,
                                                             std::optional<std::int64_t> rtt_ms, std::int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!estimator_) return std::nullopt;
  if (rtt_ms) estimator_->OnRoundTrip(*rtt_ms);
  if (!fraction_lost) return std::nullopt;
  estimator_->OnReceiverLoss(*fraction_lost, now_ms);
  // Only a connection already told its first rate hears of loss this way.
  return told_kbps_ ? Tell(now_ms) : std::nullopt;
}

RateFigures RateAdaptation::Figures() const {
  std::lock_guard<std::mutex> guard(lock_);
  RateFigures figures;
  if (!estimator_) return figures;
  figures.estimate_kbps = static_cast<std::int32_t>(estimator_->EstimateBps() / 1000);
  figures.acked_kbps = static_cast<std::int32_t>(estimator_->AckedBps().value_or(0) / 1000);
  figures.queue_ms = estimator_->QueueDelayMs();
  return figures;
}

std::optional<std::int32_t> RateAdaptation::Tell(std::int64_t now_ms) {
  const auto target = static_cast<std::int32_t>(estimator_->EstimateBps() / 1000);
  if (!told_kbps_) {
    told_kbps_ = target;
    told_ms_ = now_ms;
    return target;
  }
  if (target == *told_kbps_) return std::nullopt;
  const bool at_bound = target == bounds_->min_kbps || target == bounds_->ceiling_kbps;
  if (std::abs(target - *told_kbps_) * kChangeShare < *told_kbps_ && !at_bound) return std::nullopt;
  const std::int64_t spacing = target < *told_kbps_ ? kCutSpacingMs : kRiseSpacingMs;
  if (told_ms_ && now_ms - *told_ms_ < spacing) return std::nullopt;
  told_kbps_ = target;
  told_ms_ = now_ms;
  return target;
}

}  // namespace jq
