#pragma once
// The process-wide debug switches. The configuration loader fills them once
// at start-up; the player-link and media code read them through Get().
#include <cstdint>

namespace Zephorama::GAMESERVER {

class DebugInfoSettings {
 public:
  std::int32_t save_video = 0;
  std::int32_t save_audio = 0;
  std::int32_t log_cap_encode_delay = 0;
  std::int32_t log_share_bw = 0;
  std::int32_t log_opDevice = 0;
  std::int32_t play_token = 0;  // non-zero: player links check the play token
  std::int32_t local_gameconfig = 0;

  // The one process-wide holder (all values 0 until Set).
  static DebugInfoSettings& instance();

  // A copy of the seven values, taken under the holder's lock.
  DebugInfoSettings Get() const;

  // Replaces the seven values under the holder's lock.
  void Set(DebugInfoSettings values);
};

}  // namespace Zephorama::GAMESERVER
