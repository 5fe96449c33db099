// What the video stream channel manager asks of the core
// (IVideoStreamChannelOwner): channel requests and key frames towards the
// game proxy, refused once the core quits.
#include "GSINNER.pb.h"
#include "src/GameServer.h"

namespace Zephorama::GAMESERVER {

namespace nux = NUX::PROTOCOLS;

namespace {
constexpr std::int32_t kRefusedAfterQuit = -1;
}  // namespace

void GameServer::RequireIFrame(std::uint32_t channel) {
  if (io_handler_) io_handler_->RequireIFrame(channel);
}

std::int32_t GameServer::SetVideoStreamChannel(const nux::SetVideoStreamChannel& request, std::uint32_t reply_to,
                                               const std::string& log_text) {
  if (quit_ || !io_handler_) return kRefusedAfterQuit;
  return io_handler_->SetVideoStreamChannel(request, reply_to, log_text);
}

}  // namespace Zephorama::GAMESERVER
