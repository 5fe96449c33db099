#pragma once
// The agent's whole start configuration, gathered by PrepareGSInitParam before
// anything else runs and only read (and copied) afterwards.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "main/GSInitSettings.h"

namespace Zephorama::GAMESERVER {

// "QUAV" read as a little-endian 32-bit number: frames every indexer and
// player message.
constexpr std::uint32_t kProjectFlag = 0x56415551;

// The part that the core's own settings object starts with and copies whole.
struct GSInitParamBase {
  std::int64_t container_id = -1;
  std::int32_t idc_id = 0;  // no key fills it
  std::string region;       // no key fills it
  std::int32_t start_mode = 1;  // 1 idle, 2 start a game
  bool is_in_vm = false;
  std::string raw_video_path;
  std::string synclock_path;
  std::string short_video_save_path;
  std::set<std::string> game_roots;                   // folders ending in '/'
  std::map<std::string, std::string> protect_files;   // path -> lower-case MD5
  std::string python_path;
  std::string python_script_path;
  std::string python_script;
  std::string logdir;
  bool scripts_enable = true;
  std::string version;
  std::uint32_t control_event_handle_interval = 0;
  std::uint32_t reload_game_list_file_interval = 0;
  std::uint32_t broadcast_player_info_interval = 0;
  std::uint32_t fps_check_interval = 0;
  std::uint32_t fps_warning_limit = 0;
  std::uint32_t wait_video_timeout = 0;
  std::uint32_t token_expire_time = 0;  // seconds
  std::string gsdesktop;
  std::int32_t nvgpubusid = -1;
  bool siminputtest = false;
  bool debugfortest = false;
  bool testuds = false;
  bool rawvideotoenc = false;
  std::uint32_t uds_auto_backup_first = 0;
  std::uint32_t uds_auto_backup_interval = 0;
  std::int32_t inputdevice = 0;  // 0 gamepad, 1 mouse and keyboard
  UploadCfg upload;
  AosCfg aos;
};

struct GSInitParam : GSInitParamBase {
  GameStartCfg game_start;
  UdsKeepAliveCfg uds_keep_alive;
  ClientNetCfg client_net;
  IndexerParams indexer;
  VideoStreamCfg video;
  std::map<std::int32_t, AudioPumpCfg> audios;  // keyed by type
  BitrateModifyFilterCfg bitrate_modify_filter;
  UpstreamVideoCfg upstream_video;
  ShortVideoCfg short_video;
  LogOutputCfg log_output;
  OpBusinessCfg op_business;
  BandwidthReportCfg bandwidth_report;
};

}  // namespace Zephorama::GAMESERVER
