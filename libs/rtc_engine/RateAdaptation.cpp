/*
 * Turns packet feedback and receiver reports into the few rates worth telling an encoder. The
 * order and the initial figures give the bounds, and the estimator exists only once they name a
 * ceiling; until then reports yield nothing. Feedback updates the estimator, may finish or arm a
 * probe, and ends in Tell, which weighs the target against the rate last told. The public calls
 * take lock_ and the private helpers that touch state rely on it being held, as the mutex is not
 * recursive.
 */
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
// A cut that takes this share of the rate last told or more is told at once.
constexpr double kDeepCut = 0.8;
// No probe while a queue this long stands, nor before the encoder has sent
// well below the rate asked for this long (a calm picture does for long; an
// encoder catching up with a higher rate for a moment).
constexpr std::int64_t kProbeQueueMs = 20;
constexpr std::int64_t kProbeAppLimitedMs = 1000;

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

RateAdaptation::RateAdaptation(const BitrateConfig& initial, bool probe) : initial_(initial), probe_(probe) {
  std::lock_guard<std::mutex> guard(lock_);
  ApplyBounds(0);
}

std::optional<RateAdaptation::Bounds> RateAdaptation::BoundsOf(const BitrateConfig& initial,
                                                               const std::optional<BitrateConfig>& order) {
  const BitrateConfig none;
  const BitrateConfig& given = order ? *order : none;
  // Start rates go before maxima, and the order's figure before the initial one. With initial
  // figures of 1000/6000/2000 (min/max/start) and an order of 3000/3000/0, the ceiling is the
  // initial start of 2000, which the maximum of 3000 does not lower, and the floor is the initial
  // 1000.
  std::optional<std::int32_t> ceiling = FirstPositive(Positive(given.start_kbps), Positive(initial.start_kbps),
                                                      Positive(given.max_kbps), Positive(initial.max_kbps));
  if (!ceiling) return std::nullopt;
  if (const auto max = FirstPositive(Positive(given.max_kbps), Positive(initial.max_kbps))) {
    ceiling = std::min(*ceiling, *max);
  }
  // A minimum without a maximum is passed over too, since no positive minimum lies below 0.
  const bool order_has_min = given.min_kbps > 0 && given.min_kbps < given.max_kbps;
  const std::int32_t min =
      order_has_min ? given.min_kbps : FirstPositive(Positive(initial.min_kbps)).value_or(kLowestKbps);
  // With a ceiling of 150 the default floor of 200 comes down to 150 as well.
  return Bounds{std::min(min, *ceiling), *ceiling};
}

void RateAdaptation::ApplyBounds(std::int64_t now_ms) {
  bounds_ = BoundsOf(initial_, order_);
  if (!bounds_) return;
  // Created once; later orders only move the bounds, so what the estimator has learned outlives
  // them.
  if (!estimator_) estimator_.emplace(static_cast<std::int64_t>(bounds_->ceiling_kbps) * 1000);
  estimator_->SetBounds(static_cast<std::int64_t>(bounds_->min_kbps) * 1000,
                        static_cast<std::int64_t>(bounds_->ceiling_kbps) * 1000, now_ms);
  TakeChanges();
}

void RateAdaptation::SetOrder(const BitrateConfig& order, std::int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  // Replaces the previous order whole: a field left at 0 falls back to the initial figure, not to
  // the earlier order's.
  order_ = order;
  ApplyBounds(now_ms);
}

std::optional<std::int32_t> RateAdaptation::OnFeedback(const std::vector<PacketFeedback>& packets,
                                                       std::int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!estimator_) return std::nullopt;
  estimator_->OnFeedback(packets, now_ms);
  TakeChanges();
  // Runs before Tell, so that a rise the probe allows can go out in this same call.
  if (probe_) Probe(packets, now_ms);
  return Tell(now_ms);
}

void RateAdaptation::Probe(const std::vector<PacketFeedback>& packets, std::int64_t now_ms) {
  if (const std::optional<ProbeOutcome> outcome = probes_.OnFeedback(packets, now_ms)) {
    // An outcome of 0, or one below the estimate, is only logged: a probe never lowers the
    // estimate here.
    if (outcome->raise_to_bps > estimator_->EstimateBps()) {
      estimator_->OnProbe(outcome->raise_to_bps, now_ms);
      probe_raised_ = true;
    }
    TakeChanges();
    log_.NoteProbe(*outcome, estimator_->EstimateBps());
  }
  ProbeConditions conditions;
  conditions.estimate_bps = estimator_->EstimateBps();
  conditions.ceiling_bps = static_cast<std::int64_t>(bounds_->ceiling_kbps) * 1000;
  conditions.app_limited = estimator_->AppLimitedForMs() >= kProbeAppLimitedMs;
  conditions.quiet = estimator_->QueueDelayMs() < kProbeQueueMs &&
                     estimator_->Usage() != BandwidthUsage::kOverusing && !estimator_->Lossy();
  conditions.last_cut_ms = estimator_->LastCutMs();
  // Called on each feedback, not only when a probe is due, because it also disarms an armed probe
  // once the conditions turn.
  probes_.Consider(conditions, now_ms);
}

std::uint32_t RateAdaptation::PaddingFor(std::uint32_t bytes, std::int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!probe_ || !estimator_) return 0;
  return probes_.PaddingFor(bytes, now_ms);
}

void RateAdaptation::TakeChanges() {
  for (const EstimateChange& change : estimator_->TakeChanges()) log_.Note(change);
}

std::vector<std::string> RateAdaptation::TakeLogLines(std::int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  return log_.TakeLines(now_ms);
}

std::optional<std::int32_t> RateAdaptation::OnReceiverReport(std::optional<double> fraction_lost,
                                                             std::optional<std::int64_t> rtt_ms, std::int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!estimator_) return std::nullopt;
  if (rtt_ms) estimator_->OnRoundTrip(*rtt_ms);
  // The round trip above counts even when the report carries no loss figure.
  if (!fraction_lost) return std::nullopt;
  estimator_->OnReceiverLoss(*fraction_lost, now_ms);
  TakeChanges();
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
  const auto target = static_cast<std::int32_t>(estimator_->TargetBps() / 1000);
  const std::int64_t estimate = estimator_->EstimateBps();
  if (told_kbps_) {
    if (target == *told_kbps_) return std::nullopt;
    const bool at_bound = target == bounds_->min_kbps || target == bounds_->ceiling_kbps;
    // From 2000, a target of 1950 is held back (50 * 20 is below 2000) while 1900 passes. A target
    // at a bound passes however small the step, so the rate told can settle exactly on it.
    if (std::abs(target - *told_kbps_) * kChangeShare < *told_kbps_ && !at_bound) return std::nullopt;
    std::int64_t spacing = 0;
    if (target < *told_kbps_) {
      // From 2000, a target of 1600 goes out at once, while 1700 waits out the spacing.
      spacing = target <= kDeepCut * *told_kbps_ ? 0 : kCutSpacingMs;
    } else if (!probe_raised_) {
      // The estimate did not rise: a drain gives back what it took.
      spacing = estimate <= told_estimate_bps_ ? kCutSpacingMs : kRiseSpacingMs;
    }
    // Nothing is stored when a rate is held back, so the next call still measures from the rate
    // really told.
    if (told_ms_ && now_ms - *told_ms_ < spacing) return std::nullopt;
  }
  told_kbps_ = target;
  told_ms_ = now_ms;
  told_estimate_bps_ = estimate;
  estimator_->SetAskedBps(std::int64_t{target} * 1000);
  // Compared in whole kbps, as the target was cut down to them: an estimate of 2000700 bps with a
  // target of 2000 is no drain.
  const bool draining = target < estimate / 1000;
  if (draining && !draining_) log_.NoteDrain(std::int64_t{target} * 1000, estimate, estimator_->QueueDelayMs());
  draining_ = draining;
  probe_raised_ = false;
  return target;
}

}  // namespace jq
