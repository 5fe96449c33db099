#pragma once
// The running game's Game.xml settings: one process-wide record, filled once
// by the core's start procedure before the game start manager runs and only
// read afterwards (so it takes no lock).
#include <cstdint>
#include <string>
#include <vector>

namespace Zephorama::GAMESERVER {

class CGameXmlConfig {
 public:
  static CGameXmlConfig& Instance();

  // Reads the file into this record; true when the whole file was read.
  // Fields are assigned one by one, so a failure late in the file leaves the
  // values read before it. The kill list is appended to, never cleared.
  bool Load(const std::string& path);

  std::string exe_name;        // set.local.exe_name value: the game executable
  std::string exe_args;        // set.local.exe_args value
  std::int32_t mouse_draw_mode = 0;
  std::int32_t mouse_coordinate_mode = 0;
  std::int32_t exit_code = 0;  // set.local.exe_name exit_code: a normal end
  bool kill_explorer = false;
  std::int16_t keyboard_input_mode = 0;
  std::vector<std::string> kill_proc_list;  // lower-case process names
};

}  // namespace Zephorama::GAMESERVER
