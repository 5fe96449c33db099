#pragma once
// The process-wide debug switches. The configuration loader stores them once
// at start-up with Set; the player-link and media code only read them, as a
// whole copy (Get) or one switch at a time.
#include <cstdint>
#include <mutex>

namespace Zephorama::GAMESERVER {

// The seven switches as one plain value, all 0 unless filled.
struct DebugInfoValues {
  std::int32_t save_video = 0;
  std::int32_t save_audio = 0;
  std::int32_t log_cap_encode_delay = 0;
  std::int32_t log_share_bw = 0;
  std::int32_t log_opDevice = 0;
  std::int32_t play_token = 0;  // non-zero: player links check the play token
  std::int32_t local_gameconfig = 0;
};

class DebugInfoSettings {
 public:
  // The one process-wide holder (all values 0 until Set).
  static DebugInfoSettings& instance();

  DebugInfoSettings(const DebugInfoSettings&) = delete;
  DebugInfoSettings& operator=(const DebugInfoSettings&) = delete;

  // A copy of the seven values, taken under the holder's lock.
  DebugInfoValues Get() const;

  // Replaces the seven values under the holder's lock. The configuration
  // loader is the one writer.
  void Set(DebugInfoValues values);

  std::int32_t save_video() const { return Get().save_video; }
  std::int32_t save_audio() const { return Get().save_audio; }
  std::int32_t log_cap_encode_delay() const { return Get().log_cap_encode_delay; }
  std::int32_t log_share_bw() const { return Get().log_share_bw; }
  std::int32_t log_opDevice() const { return Get().log_opDevice; }
  std::int32_t play_token() const { return Get().play_token; }
  std::int32_t local_gameconfig() const { return Get().local_gameconfig; }

 private:
  DebugInfoSettings() = default;

  mutable std::mutex lock_;
  DebugInfoValues values_;  // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
