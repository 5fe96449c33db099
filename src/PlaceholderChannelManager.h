#pragma once
// Stands in for the video stream channel manager until the game proxy
// exists: the key-frame interval is checked, channels are not kept.
#include "src/IVideoStreamChannelMgr.h"

namespace Zephorama::GAMESERVER {

class PlaceholderChannelManager : public IVideoStreamChannelMgr {
 public:
  static constexpr std::uint32_t kMaxIFrameIntervalMs = 10000;

  bool Initialize(std::uint32_t iframe_interval_ms) override;
  void AddChannel(const NUX::PROTOCOLS::MediaSettings& settings, std::uint32_t& slot, std::int32_t capture_mode,
                  std::string& log_text, bool paused) override;
  void RemoveChannel(std::uint32_t index, std::int32_t capture_mode, bool* deferred) override;
  void SetChannelPause(std::uint32_t index, bool pause) override;
  void RequireIFrame(std::uint32_t index) override;
};

}  // namespace Zephorama::GAMESERVER
