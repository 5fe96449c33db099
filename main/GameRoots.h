#pragma once
// Finding the game roots from a games folder name: the folder is looked for at
// the root of every fixed drive (mounted local disk file system).
#include <string>
#include <vector>

#include "main/GSInitParam.h"

namespace Zephorama::GAMESERVER {

// Adds root + games_dir + "/" to param.game_roots for every fixed drive root
// holding a folder games_dir (separators around games_dir are dropped; one
// of separators only adds nothing).
void EnumLogicalDrives(std::string games_dir, GSInitParam& param);

// The same over the given drive roots (each ending in '/').
void EnumLogicalDrives(const std::string& games_dir, GSInitParam& param,
                       const std::vector<std::string>& drive_roots);

// True when the drive holding `root` is of an accepted type (removable, fixed,
// remote, RAM disk) and root + games_dir is a folder. Logs what it found.
bool ProbeGameDir(std::string root, std::string games_dir);

}  // namespace Zephorama::GAMESERVER
