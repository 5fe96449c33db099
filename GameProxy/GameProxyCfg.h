#pragma once
// The configuration of one game proxy: values of the start and five
// callbacks into the game start manager and the core's IO handler.
#include <cstdint>
#include <functional>
#include <string>

#include "GameProxy/GameStartInfo.h"

namespace Zephorama::GAMESERVER {

// Capture of the whole desktop by desktop duplication.
constexpr std::int32_t kGrabModeDesktopDuplication = 1;

struct GameProxyCfg {
  std::function<void(bool paused)> set_output_paused;
  std::function<void(std::uint32_t exit_code)> on_game_exit;
  std::function<void(const std::string& report)> report_process;
  std::int64_t container_id = 0;
  std::string elementary_stream_path;  // empty: no stream dumps
  std::string process_start_notice_cfg;  // JSON; empty: no process start reporting
  bool multi_encoder = false;
  std::int32_t grab_mode = 0;
  std::int32_t sync_mode = 0;
  std::function<void()> on_game_started;
  bool client_cursor = false;  // the players' clients draw the cursor
  std::int32_t keyboard_input_mode = 0;
  std::function<std::int32_t()> get_host_client_type;
  GameStartInfo start_info;
  std::string audio_device_name;
  std::int32_t optimised_pacing = 0;
};

}  // namespace Zephorama::GAMESERVER
