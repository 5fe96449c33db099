#pragma once
// What the core asks of the video stream channel manager: the book of the
// players' encoder channels inside the game proxy.
#include <cstdint>
#include <string>

namespace NUX::PROTOCOLS {
class GetVideoStreamChannels_R;
class MediaSettings;
class SetVideoStreamChannel_R;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class IVideoStreamChannelMgr {
 public:
  virtual ~IVideoStreamChannelMgr() = default;

  // False for an interval above 10000 ms.
  virtual bool Initialize(std::uint32_t iframe_interval_ms) = 0;
  // `slot` is the player's channel index; 0 gets a new channel.
  virtual void AddChannel(const NUX::PROTOCOLS::MediaSettings& settings, std::uint32_t& slot,
                          std::int32_t capture_mode, std::string& log_text, bool paused) = 0;
  virtual void RemoveChannel(std::uint32_t index, std::int32_t capture_mode, bool* deferred) = 0;
  virtual void SetChannelPause(std::uint32_t index, bool pause) = 0;
  virtual void RequireIFrame(std::uint32_t index) = 0;
  // True while the channel exists and is not paused.
  virtual bool IsStreaming(std::uint32_t index) const = 0;
  // The proxy's answer to a set-channel request; `paused` (may be null)
  // receives whether the channel is paused now.
  virtual void OnSetChannelResult(const NUX::PROTOCOLS::SetVideoStreamChannel_R& result, bool* paused) = 0;
  // Appends the channels of the agent `iga_cc`; false when there are none.
  virtual bool GetVideoStreamChannels(std::uint32_t iga_cc, NUX::PROTOCOLS::GetVideoStreamChannels_R* reply) = 0;
};

}  // namespace Zephorama::GAMESERVER
