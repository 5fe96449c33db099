#include "ClientBusinessHandler/WebsocketLinks.h"

#include <algorithm>

namespace Zephorama::GAMESERVER {

void WebsocketLinks::Opened(std::int64_t session_id) {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint32_t connections = 0;
  const auto found = std::find_if(open_.begin(), open_.end(), [&](const auto& link) { return link.first == session_id; });
  if (found != open_.end()) {
    connections = found->second;
    open_.erase(found);
  }
  open_.emplace_back(session_id, connections + 1);
}

bool WebsocketLinks::Closed(std::int64_t session_id) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = std::find_if(open_.begin(), open_.end(), [&](const auto& link) { return link.first == session_id; });
  // A connection that arrived while the server was stopping never opened.
  if (found == open_.end()) return true;
  if (--found->second > 0) return false;
  open_.erase(found);
  return true;
}

bool WebsocketLinks::IsOpen(std::int64_t session_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::any_of(open_.begin(), open_.end(), [&](const auto& link) { return link.first == session_id; });
}

std::optional<std::int64_t> WebsocketLinks::Latest() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (open_.empty()) return std::nullopt;
  return open_.back().first;
}

std::vector<std::int64_t> WebsocketLinks::Open() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::int64_t> sessions;
  for (const auto& link : open_) sessions.push_back(link.first);
  return sessions;
}

}  // namespace Zephorama::GAMESERVER
