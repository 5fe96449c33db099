#pragma once
// The local websocket server's open player links, by session id, in the order
// they opened. A second connection of the same session id replaces the first
// while the first is still closing, so a session ends only when the last
// connection of its id has closed. The latest link that is still open is the
// one the handler serves.
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Zephorama::GAMESERVER {

class WebsocketLinks {
 public:
  // A connection of the session id was accepted and opened.
  void Opened(std::int64_t session_id);
  // A connection of the session id closed; true when none of that id remains.
  bool Closed(std::int64_t session_id);

  bool IsOpen(std::int64_t session_id) const;
  // The session opened last among those still open.
  std::optional<std::int64_t> Latest() const;
  // Every open session, oldest first.
  std::vector<std::int64_t> Open() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::int64_t, std::uint32_t>> open_;  // (session, connections); guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
