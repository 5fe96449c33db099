#pragma once
// The part of the initialisation data that the session handler works with.
#include <cstdint>
#include <string>

#include "main/GSInitSettings.h"

namespace Zephorama::GAMESERVER {

struct ClientBusinessSettings {
  UdsKeepAliveCfg uds_keep_alive;
  ClientNetCfg client_net;
  OpBusinessCfg op_business;
  std::string raw_video_path;  // folder of the raw stream dumps
  BitrateModifyFilterCfg bitrate_modify_filter;
  std::int64_t container_id = -1;
  std::string log_dir;  // also receives the outgoing audio and video dumps
};

}  // namespace Zephorama::GAMESERVER
