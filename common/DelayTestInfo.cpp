/*
 * Provides the shared latency record, its millisecond time base and the clearing of its stamps.
 */
#include "common/DelayTestInfo.h"

#include <chrono>

namespace Zephorama::GAMESERVER {

DelayTestInfo& DelayTestInfo::Instance() {
  static DelayTestInfo info;
  return info;
}

std::uint64_t DelayTestInfo::NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void DelayTestInfo::Reset() {
  // Keeps out other holders of the lock; a reader that does not take it may see some stamps
  // cleared and others not.
  std::lock_guard<std::mutex> guard(lock);
  client_timestamp = 0;
  receive_timestamp = 0;
  sent_to_driver_timestamp = 0;
  start_encoder_timestamp = 0;
  end_encoder_timestamp = 0;
  sent_to_rtc_timestamp = 0;
}

}  // namespace Zephorama::GAMESERVER
