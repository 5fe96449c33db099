#pragma once
// What the peer's transport-wide feedback says of one sent packet: when it
// left here, when it arrived there (on the peer's own clock), or that it
// never arrived.
#include <cstdint>
#include <optional>

namespace jq {

struct PacketFeedback {
  // Our clock: the RTP session stamps packets with GStreamer's system
  // clock, CLOCK_MONOTONIC, the engine's own.
  std::int64_t send_us = 0;
  std::optional<std::int64_t> arrival_us;      // the peer's clock; nothing when lost
  std::uint32_t size = 0;                      // bytes on the wire, RTP header included
};

}  // namespace jq
