#pragma once
// Protected game files: every file under a listed path, with its MD5 digest,
// so the core can tell when one changes while the agent runs.
#include <string>

#include "main/GSInitParam.h"

namespace Zephorama::GAMESERVER {

// Records `path` in param.protect_files when it is a file, or every file
// below it at any depth when it is a folder (links followed; a folder already
// walked in this call is not walked again). A file whose digest fails is left
// out. Errors while listing a folder are thrown
// (std::filesystem::filesystem_error); what was recorded before stays.
void AddProtectPathAndMD5(GSInitParam& param, std::string path);

}  // namespace Zephorama::GAMESERVER
