#pragma once
// The game proxy as the media objects see it: where channel replies and
// encoded frames go, and the proxy configuration they read. The proxy
// implements it by handing each message to its callback-table entry
// (channel reply: entry 1; capture statistics: entry 3; encoded video:
// entry 8), synchronously on the calling thread.
#include <string>

namespace NUX::PROTOCOLS {
class SetVideoStreamChannel_R;
class EncodedVideoStream;
class RenderStatus;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class IFBCMediaOwner {
 public:
  virtual void ReportChannelReply(NUX::PROTOCOLS::SetVideoStreamChannel_R& reply) = 0;
  virtual void ReportEncodedVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) = 0;
  // The grabber's statistics of the last interval; an owner that does not
  // forward them drops them.
  virtual void ReportRenderStatus(NUX::PROTOCOLS::RenderStatus& /*status*/) {}
  // The elementary-stream dump path of the proxy configuration (empty: off).
  virtual std::string ElementaryStreamPath() = 0;

 protected:
  ~IFBCMediaOwner() = default;
};

}  // namespace Zephorama::GAMESERVER
