#pragma once
// The configuration loader: start options, option file, container file and
// registry into one GSInitParam.
#include <cstdint>
#include <string>

#include "main/GSInitParam.h"
#include "main/StartParams.h"

namespace Zephorama::GAMESERVER {

// Loader result codes.
constexpr std::int32_t kLoadOk = 0;
constexpr std::int32_t kLoadBadStartParams = -2;
constexpr std::int32_t kLoadConfigReadError = 66;
constexpr std::int32_t kLoadNoGameRootOrScript = 74;

// Fills `param` and returns 0, -2 (start mode or process mode refused, an
// empty file path), 66 (option or container file missing, unreadable,
// incomplete or holding an unusable value) or 74 (no game root, an empty
// script path). On failure `param` is left partly filled. Also sets the
// process-wide DebugInfoSettings.
std::int32_t PrepareGSInitParam(const StartParams& start, const std::string& option_path,
                                const std::string& container_path, GSInitParam& param);

}  // namespace Zephorama::GAMESERVER
