#pragma once
// How long frames wait inside the engine: from the frame's hand-over to its
// entry into the payloader, which sends its packets at once (there is no
// pacer). Frames pass in hand-over order, so the times pair up in order.
// Thread-safe.
#include <cstdint>
#include <deque>
#include <mutex>

namespace jq {

class SendDelay {
 public:
  void HandedOver(std::int64_t now_us);
  void Payloading(std::int64_t now_us);
  // The mean wait of the frames since the last call, in milliseconds; 0
  // when none passed.
  std::int64_t TakeMeanMs();

 private:
  std::mutex lock_;
  std::deque<std::int64_t> handed_over_us_;  // guarded by lock_
  std::int64_t total_us_ = 0;                // guarded by lock_
  std::int64_t frames_ = 0;                  // guarded by lock_
};

}  // namespace jq
