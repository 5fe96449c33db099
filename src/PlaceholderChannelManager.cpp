/*
 * Checks the key-frame interval and otherwise does nothing: channel calls return without effect,
 * in whatever order they come.
 */
#include "src/PlaceholderChannelManager.h"

#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"

namespace Zephorama::GAMESERVER {

bool PlaceholderChannelManager::Initialize(std::uint32_t iframe_interval_ms) {
  // The limit itself is valid: 10000 passes and 10001 is logged and refused; 0 passes too.
  if (iframe_interval_ms <= kMaxIFrameIntervalMs) return true;
  ZEB_LOG(corelog::kError) << "[CVideoStreamChannelMgr::Initialize]IFrameRequireIntervalMs invalid: "
                           << iframe_interval_ms;
  return false;
}

// `slot` and the log text stay as the caller set them, so no slot is handed out here.
void PlaceholderChannelManager::AddChannel(const NUX::PROTOCOLS::MediaSettings&, std::uint32_t&, std::int32_t,
                                           std::string&, bool) {}
// The deferred flag is not written, so a caller that reads it must set it beforehand.
void PlaceholderChannelManager::RemoveChannel(std::uint32_t, std::int32_t, bool*) {}
void PlaceholderChannelManager::SetChannelPause(std::uint32_t, bool) {}
void PlaceholderChannelManager::RequireIFrame(std::uint32_t) {}

}  // namespace Zephorama::GAMESERVER
