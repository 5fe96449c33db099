#pragma once
// Where the video stream channel manager sends its requests: towards the
// game proxy through the core (which refuses them once it quits).
#include <cstdint>
#include <string>

namespace NUX::PROTOCOLS {
class SetVideoStreamChannel;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class IVideoStreamChannelOwner {
 public:
  virtual ~IVideoStreamChannelOwner() = default;

  // `reply_to` addresses a registered game process; 0 for the capture proxy.
  virtual std::int32_t SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request,
                                             std::uint32_t reply_to, const std::string& log_text) = 0;
  virtual void RequireIFrame(std::uint32_t channel) = 0;
};

}  // namespace Zephorama::GAMESERVER
