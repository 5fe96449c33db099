#pragma once
// The part of the initialisation data that the session handler works with.
#include <string>

#include "main/GSInitSettings.h"

namespace Zephorama::GAMESERVER {

struct ClientBusinessSettings {
  UdsKeepAliveCfg uds_keep_alive;
  ClientNetCfg client_net;
  OpBusinessCfg op_business;
  std::string raw_video_path;  // folder of the raw stream dumps
};

}  // namespace Zephorama::GAMESERVER
