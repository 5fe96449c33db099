/*
 * Supplies the default upstream log folder, which is mapped at run time whenever an
 * UpstreamVideoCfg is constructed.
 */
#include "main/GSInitSettings.h"

#include "platform/system_paths.h"

namespace Zephorama::GAMESERVER {

std::string DefaultUpstreamLogDir() {
  return platform::MapFixedWindowsPath("C:\\JV-GameServer\\logs\\gs\\").string();
}

UpstreamVideoCfg::UpstreamVideoCfg() : log_dir(DefaultUpstreamLogDir()) {}

}  // namespace Zephorama::GAMESERVER
