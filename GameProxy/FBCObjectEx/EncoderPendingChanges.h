#pragma once
// Changes that other threads ask of an encoder (an IDR frame, a new rate,
// size or QP) and that its encoding thread applies before the next frame.
// Taking them reads and clears them in one step, so a request made while the
// encoder applies the previous ones is kept for the next frame, never lost.
#include <atomic>
#include <cstdint>

namespace Zephorama::GAMESERVER {

class EncoderPendingChanges {
 public:
  enum Change : std::uint32_t {
    kIdrFrame = 1u << 0,
    kBitRate = 1u << 1,
    kFrameRate = 1u << 2,
    kEncodeSize = 1u << 3,
    kQP = 1u << 4,
  };

  void Request(Change change) { pending_.fetch_or(change, std::memory_order_acq_rel); }
  // Every change requested since the last take (a mask of Change values).
  std::uint32_t TakeAll() { return pending_.exchange(0, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint32_t> pending_{0};
};

}  // namespace Zephorama::GAMESERVER
