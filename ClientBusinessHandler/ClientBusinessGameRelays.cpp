// The game's output on its way to the players.
#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/ClientContext.h"
#include "GSINNER.pb.h"

namespace Zephorama::GAMESERVER {

// The frame goes out in the format the player's streaming request chose.
void ClientBusinessHandler::SendGameVideo(const NUX::PROTOCOLS::EncodedVideoStream& frame) {
  if (stopping_) return;
  const auto first = contexts_.FirstContext();
  if (!first) return;
  SendGameVideo(static_cast<std::int32_t>(first->StartStreamingRequest().media_settings().enc_format()), frame);
}

}  // namespace Zephorama::GAMESERVER
