#include "ClientBusinessHandler/WebsocketLinkCount.h"

namespace Zephorama::GAMESERVER {

void WebsocketLinkCount::Validated(std::int64_t session_id) {
  std::lock_guard<std::mutex> guard(lock_);
  ++open_[session_id];
}

bool WebsocketLinkCount::ClosedLast(std::int64_t session_id) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = open_.find(session_id);
  // A connection that arrived while the server was stopping was never checked.
  if (found == open_.end()) return true;
  if (--found->second > 0) return false;
  open_.erase(found);
  return true;
}

}  // namespace Zephorama::GAMESERVER
