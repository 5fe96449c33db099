#pragma once
// How many connections of each websocket session id the local server still
// holds. Every connection the server asks about closes exactly once later,
// whether it was accepted or refused, and a second connection of the same
// session id replaces the first while the first is still closing; so a close
// ends the session only when it is the last one of its id.
#include <cstdint>
#include <map>
#include <mutex>

namespace Zephorama::GAMESERVER {

class WebsocketLinkCount {
 public:
  // A connection of the session id was put to the token check.
  void Validated(std::int64_t session_id);
  // A connection of the session id closed; true when none of that id remains.
  bool ClosedLast(std::int64_t session_id);

 private:
  std::mutex lock_;
  std::map<std::int64_t, std::uint32_t> open_;
};

}  // namespace Zephorama::GAMESERVER
