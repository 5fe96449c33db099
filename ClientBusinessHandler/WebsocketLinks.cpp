/*
 * Keeps one entry per session id with the number of its connections still to close. Opened raises
 * that number; Closed lowers it and removes the entry at zero. The public methods take the lock
 * themselves, while Find expects it to be held, and its iterator is valid only until the list
 * changes.
 */
#include "ClientBusinessHandler/WebsocketLinks.h"

#include <algorithm>

namespace Zephorama::GAMESERVER {

std::vector<WebsocketLinks::Link>::iterator WebsocketLinks::Find(std::int64_t session_id) {
  return std::find_if(open_.begin(), open_.end(), [&](const Link& link) { return link.session_id == session_id; });
}

std::vector<WebsocketLinks::Link>::const_iterator WebsocketLinks::Find(std::int64_t session_id) const {
  return std::find_if(open_.begin(), open_.end(), [&](const Link& link) { return link.session_id == session_id; });
}

void WebsocketLinks::Opened(std::int64_t session_id) {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint32_t connections = 0;
  const auto found = Find(session_id);
  if (found != open_.end()) {
    // Read before the erase, which invalidates the iterator.
    connections = found->connections;
    open_.erase(found);
  }
  // Re-adding moves a reconnected session to the back. If its first connection is still closing,
  // the count becomes 2, so the next Closed returns false and the one after it true.
  open_.push_back({session_id, connections + 1, TransportMode::kWebsocket});
}

bool WebsocketLinks::Closed(std::int64_t session_id) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = Find(session_id);
  // A connection that arrived while the server was stopping never opened.
  if (found == open_.end()) return true;
  // A stored count is at least 1, so the unsigned decrement cannot wrap.
  if (--found->connections > 0) return false;
  open_.erase(found);
  return true;
}

bool WebsocketLinks::SelectTransport(std::int64_t session_id, TransportMode transport) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = Find(session_id);
  if (found == open_.end()) return false;
  found->transport = transport;
  return true;
}

bool WebsocketLinks::IsOpen(std::int64_t session_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  return Find(session_id) != open_.end();
}

std::optional<TransportMode> WebsocketLinks::TransportOf(std::int64_t session_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = Find(session_id);
  if (found == open_.end()) return std::nullopt;
  return found->transport;
}

// Returns a copy, so the caller can walk it without the lock; a listed session may have closed by
// then.
std::vector<std::int64_t> WebsocketLinks::Open() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::int64_t> sessions;
  for (const Link& link : open_) sessions.push_back(link.session_id);
  return sessions;
}

}  // namespace Zephorama::GAMESERVER
