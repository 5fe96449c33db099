#pragma once
// A guard on what leaves an encoder: the encoded bytes of the last second
// against the order's maximum bit rate. Holding the rate is the codec's
// rate control's work; should it fail (a codec held under a QP ceiling, a
// picture it cannot compress that far), a last second above 1.5 times the
// maximum is a sustained overshoot. Frames are then skipped until the last
// second is back within the maximum, so no order ever puts several times
// its rate on the wire. Skipping happens before a frame is encoded, so the
// stream's references stay whole.
//
// Used by the encoding thread only; time comes from the given clock.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "common/Clock.h"
#include "common/LogPace.h"

namespace Zephorama::GAMESERVER {

class EncodedRateGuard {
 public:
  // The overshoot that starts skipping, in percent of the maximum.
  static constexpr std::uint64_t kOvershootPercent = 150;
  // At most this many frames are remembered (a second at any pacer rate).
  static constexpr std::size_t kMaxFramesKept = 1024;

  struct Verdict {
    bool skip = false;
    // Set when a skip may be logged now: the skipped frames it stands for.
    std::optional<std::uint64_t> log_skipped;
    std::uint64_t last_second_kbits = 0;
  };

  explicit EncodedRateGuard(const Clock& clock);

  // The order's maximum in kbit/s; 0 leaves the output unguarded. A new
  // maximum starts a new second: the frames before it kept the old one.
  void SetMaxBitrate(std::uint32_t kbps);
  std::uint32_t MaxBitrate() const { return max_kbps_; }
  // Before a frame is encoded: whether to skip it.
  Verdict BeforeFrame();
  // After a frame left the encoder.
  void AddFrame(std::uint32_t bytes);

 private:
  // Forgets the frames older than a second before `now`.
  void Forget(Clock::TimePoint now);
  std::uint64_t LastSecondBits() const { return bytes_ * 8; }

  const Clock& clock_;
  std::uint32_t max_kbps_ = 0;
  std::deque<std::pair<Clock::TimePoint, std::uint32_t>> frames_;
  std::uint64_t bytes_ = 0;  // the sum over frames_
  bool skipping_ = false;
  LogPace log_pace_;
};

}  // namespace Zephorama::GAMESERVER
