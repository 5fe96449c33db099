#pragma once
// The process-wide record of the latency test: a switch that a player turns
// on and off, and the time stamps of one tested input and its frame
// (milliseconds since 1970). The player link switches it; the input path,
// the injection and the encoder stamp it, so it sits below all of them.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace Zephorama::GAMESERVER {

struct DelayTestInfo {
  static DelayTestInfo& Instance();
  // The record's time base: the system clock in milliseconds since 1970.
  static std::uint64_t NowMs();

  // Clears the six time stamps under the lock; the switch stays as it is.
  void Reset();

  std::atomic<bool> enabled{false};
  std::atomic<std::uint64_t> client_timestamp{0};
  std::atomic<std::uint64_t> receive_timestamp{0};
  std::atomic<std::uint64_t> sent_to_driver_timestamp{0};
  std::atomic<std::uint64_t> start_encoder_timestamp{0};
  std::atomic<std::uint64_t> end_encoder_timestamp{0};
  std::atomic<std::uint64_t> sent_to_rtc_timestamp{0};
  std::mutex lock;  // the client time stamp's write and the clearing of all six
};

}  // namespace Zephorama::GAMESERVER
