#pragma once
// What the engine holds to send on one data channel: the messages handed to
// webrtcbin that the peer has not acknowledged yet (in GStreamer's queues or
// in the SCTP association's send buffer), each counted with its bytes and a
// cost for what is kept around it. A peer that stops reading (its receive
// window at 0) makes this grow with every reply; over the bound the channel
// is to be closed rather than held.
#include <atomic>
#include <cstddef>

namespace jq {

class DataChannelSendBudget {
 public:
  // What one message costs on top of its bytes: the buffer, its memory and
  // metadata, the wrapped bytes and the queue entry (a 24-byte reply held
  // about 600 bytes).
  static constexpr std::size_t kMessageCost = 576;
  static constexpr std::size_t kBound = 4 * 1024 * 1024;

  explicit DataChannelSendBudget(std::size_t bound = kBound) : bound_(bound) {}

  static std::size_t ChargeOf(std::size_t bytes) { return bytes + kMessageCost; }

  std::size_t bound() const { return bound_; }

  // Counts one message of `charge` as held; false, and nothing counted, when
  // it would take the channel over its bound.
  bool Charge(std::size_t charge);

  // Gives back what `messages` that the peer took held, `charge` in all.
  void Refund(std::size_t charge, std::size_t messages = 1);

  std::size_t Held() const { return held_.load(); }
  std::size_t Messages() const { return messages_.load(); }

  // True the first time only: the overrun's close and line come once a channel.
  bool MarkOverrun() { return !overrun_.exchange(true); }

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> messages_{0};
  std::atomic<bool> overrun_{false};
};

}  // namespace jq
