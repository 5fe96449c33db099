#pragma once
// What the player's data channel hands over is taken only as whole messages
// of at most kMaxMessageBytes. Beneath webrtcbin, usrsctp hands a message
// that reaches its partial-delivery point (65 536 bytes) over in pieces,
// each of 65 536 bytes or more but the last, which may be of any size, and
// webrtcbin drops the mark that says where a message ends: a longer message
// cannot be told from its pieces, and each piece would reach the agent as a
// message of its own. The offer announces kMaxMessageBytes, one byte under
// that point, so whatever is taken is sure to be whole. A delivery over it
// begins a message over the maximum (or is one): it is refused, and so are
// the deliveries after it up to and including the first one within the
// maximum, its last piece. A message over the maximum that usrsctp handed
// over whole (its last fragment reached the point) takes the next message
// with it; nothing of either reaches the agent. Not thread-safe: the
// channel's deliveries come one at a time.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace jq {

class WholeMessageCheck {
 public:
  static constexpr std::size_t kMaxMessageBytes = 65535;

  // A message refused for its size, with its pieces added up.
  struct Refused {
    std::uint64_t bytes = 0;
    std::uint64_t pieces = 0;
  };

  struct Verdict {
    bool take = false;
    // Set when the delivery ended a refused message.
    std::optional<Refused> refused;
  };

  Verdict Check(std::size_t size);

  // The refused message whose pieces were still coming when the channel
  // ended; nothing when none was.
  std::optional<Refused> Flush();

 private:
  std::optional<Refused> open_;  // the message over the maximum whose pieces are coming
};

}  // namespace jq
