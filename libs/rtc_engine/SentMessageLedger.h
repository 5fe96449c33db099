#pragma once
// Which of the data channel's messages the peer has acknowledged, read from
// the SCTP packets themselves: the association's own send buffer holds a
// message until the peer acknowledges it (a peer whose receive window stays
// at 0 acknowledges nothing), and webrtcbin says nothing of it. A message
// is charged to the channel's budget when it is handed over, and refunded
// once the peer's cumulative acknowledgement passes the last chunk of it
// that went out. Only binary messages are counted (the channel control
// messages and empty ones that webrtcbin sends on its own carry other
// payload protocol ids), in the order they were handed over: the channel
// is ordered and its messages leave in that order. The calls come from the
// agent's thread and GStreamer's sending and receiving threads.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/rtc_engine/DataChannelSendBudget.h"

namespace jq {

class SentMessageLedger {
 public:
  // The payload protocol id of a binary data-channel message.
  static constexpr std::uint32_t kBinaryPpid = 53;

  explicit SentMessageLedger(std::shared_ptr<DataChannelSendBudget> budget);

  // A message of `charge` handed over to webrtcbin, charged already.
  void HandedOver(std::size_t charge);
  // An SCTP packet leaving for the peer.
  void Outgoing(const std::uint8_t* packet, std::size_t size);
  // An SCTP packet from the peer: its acknowledgements.
  void Incoming(const std::uint8_t* packet, std::size_t size);

 private:
  struct Sent {
    std::uint32_t last_tsn;
    std::size_t charge;
  };

  const std::shared_ptr<DataChannelSendBudget> budget_;
  std::mutex lock_;
  std::deque<std::size_t> waiting_;       // handed over, its last chunk not sent yet; guarded by lock_
  std::deque<Sent> unacknowledged_;       // its last chunk sent; guarded by lock_
  std::optional<std::uint32_t> newest_tsn_;  // the newest data chunk sent; guarded by lock_
};

}  // namespace jq
