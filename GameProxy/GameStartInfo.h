#pragma once
// The description of one game start, filled by the core from the start order
// and its settings, and copied by the game start manager into the proxy.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

// A key watcher that signals two named events; runs only when enable == 1.
struct KeyMonitorCfg {
  std::int32_t enable = -1;
  std::int32_t key = 0;
  std::string trigger;  // "down" or "up"
  std::string encode_event_name;
  std::string rtc_event_name;
};

struct GameStartInfo {
  std::int32_t game_id = -1;
  std::string game_key;          // "<game id>-<game_dir>"
  std::string game_pkg_path;     // the game's configuration package folder
  std::string game_xml_path;     // the local copy of Game.xml
  std::int32_t render_width = 0;   // set only for a resizable window
  std::int32_t render_height = 0;
  std::string archive_down_url;  // oss_cdn, or the archive's down_cdn_url
  std::string archive_md5;
  std::string game_dir;
  std::string start_app_param;   // extra game arguments
  std::int32_t gamepad_count = 1;
  bool window_resize = false;
  std::int32_t capture_mode = 3;  // 1 in the VM process mode (no implementation)
  // The sound server's sink the game plays into (its PULSE_SINK): the one
  // whose sound is recorded for the players. Empty: the game's default.
  std::string audio_sink;
  KeyMonitorCfg key_monitor;
};

}  // namespace Zephorama::GAMESERVER
