#pragma once
// What the entry point hands to the core to start the game.
#include <cstdint>
#include <map>
#include <string>

#include "main/GSInitSettings.h"

namespace Zephorama::GAMESERVER {

struct GameStartupParam {
  std::int32_t game = -1;
  std::string exkit;
  std::string addonparam;
  std::string playeraccount;
  std::string playerpwd;
  VideoStreamCfg video;
  std::map<std::int32_t, AudioPumpCfg> audios;
};

}  // namespace Zephorama::GAMESERVER
