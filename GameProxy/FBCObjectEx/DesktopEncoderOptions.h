#pragma once
// What the creator of an encoder channel gives it besides the channel
// configuration: where the encoder runtime lies, which pacer to run, and
// where the once-a-second encoder status goes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "GameProxy/FBCObjectEx/CFBCThread.h"
#include "common/Clock.h"

namespace NUX::PROTOCOLS {
class EncoderStatus;
}

namespace Zephorama::GAMESERVER {

struct DesktopEncoderOptions {
  // Absolute path of the encoder runtime library.
  std::string runtime_path;
  std::int32_t optimised_pacing = 0;
  // When the normal pacer calls within its frame period.
  PacerTiming pacer_timing = PacerTiming::kAtPeriodStart;
  // The proxy's encoder-status callback entry; may be empty.
  std::function<void(NUX::PROTOCOLS::EncoderStatus&)> report_status;
  std::chrono::milliseconds report_interval{1000};
  // The largest frame the sink buffer is grown to; larger frames are dropped.
  std::uint32_t max_frame_bytes = 64u << 20;
  // The time the output's rate is measured on; null: the system clock.
  const Clock* clock = nullptr;
};

// The encoder runtime beside the running executable.
std::string DefaultEncoderRuntimePath();

}  // namespace Zephorama::GAMESERVER
