#pragma once
// The local websocket server's open player links, by session id, in the order
// they opened. A second connection of the same session id replaces the first
// while the first is still closing, so a session ends only when the last
// connection of its id has closed. Each link carries its player's frames on
// the websocket until the player chooses the data channel on it; a new
// connection of the session starts on the websocket again.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ClientBusinessHandler/IClientTransport.h"

namespace Zephorama::GAMESERVER {

class WebsocketLinks {
 public:
  // A connection of the session id was accepted and opened.
  void Opened(std::int64_t session_id);
  // A connection of the session id closed; true when none of that id remains.
  bool Closed(std::int64_t session_id);
  // The transport of the session's player while its link is open; false
  // when no link of that id is open.
  bool SelectTransport(std::int64_t session_id, TransportMode transport);

  bool IsOpen(std::int64_t session_id) const;
  // The transport the session's player chose; none while no link of that id
  // is open.
  std::optional<TransportMode> TransportOf(std::int64_t session_id) const;
  // Every open session, oldest first.
  std::vector<std::int64_t> Open() const;

 private:
  struct Link {
    std::int64_t session_id;
    std::uint32_t connections;
    TransportMode transport;
  };
  std::vector<Link>::iterator Find(std::int64_t session_id);
  std::vector<Link>::const_iterator Find(std::int64_t session_id) const;

  mutable std::mutex lock_;
  std::vector<Link> open_;  // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
