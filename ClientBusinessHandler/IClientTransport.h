#pragma once
// One way of reaching the players: the RTC data channel or the local
// websocket. The handler sends every framed packet through the transport of
// the selected mode.
#include <string>

namespace Zephorama::GAMESERVER {

enum class TransportMode : int { kDataChannel = 0, kWebsocket = 1 };

class IClientTransport {
 public:
  virtual ~IClientTransport() = default;
  virtual bool Send(const std::string& frame) = 0;
};

}  // namespace Zephorama::GAMESERVER
