#pragma once
// What the start thread hands to the proxy to launch the game.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

struct GameLaunchRecord {
  bool kill_explorer = false;
  std::int32_t game_id = -1;
  std::string game_path;      // the game's configuration package folder
  std::string game_xml_path;
  std::string extra_args;     // appended to the game's own arguments
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
};

}  // namespace Zephorama::GAMESERVER
