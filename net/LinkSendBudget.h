#pragma once
// What one player link holds for sending: the frames handed to the websocket
// library and not yet written to the socket, the library's own control
// replies included. A peer that stops reading makes this grow with every
// reply; over the bound the link is to be closed rather than held.
#include <atomic>
#include <cstddef>

namespace Zephorama::GAMESERVER {

class LinkSendBudget {
 public:
  explicit LinkSendBudget(std::size_t bound) : bound_(bound) {}

  std::size_t bound() const { return bound_; }

  // Counts `bytes` as held; false, and nothing counted, when they would
  // take the link over its bound.
  bool Charge(std::size_t bytes);

  // Gives back what a written or dropped frame held.
  void Refund(std::size_t bytes);

  std::size_t Held() const { return held_.load(); }

  // True the first time only: the overrun's close and line come once a link.
  bool MarkOverrun() { return !overrun_.exchange(true); }

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> overrun_{false};
};

}  // namespace Zephorama::GAMESERVER
