#pragma once
// A private message link between this process and a child it starts: a
// connected pair of sequenced-packet sockets made by this process, one end
// handed down to the child as an inherited descriptor. No name exists, so no
// other local process can open, squat or write to it.
//
// Also a wake-up descriptor (eventfd) that one thread sets and another polls
// beside other descriptors.
#include <chrono>
#include <optional>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace Zephorama::platform {

struct PrivateLinkPair {
  UniqueFd ours;
  UniqueFd childs;  // close-on-exec until handed down on purpose
};
// `cause` (when given) receives the system's reason for a failure.
std::optional<PrivateLinkPair> CreatePrivateLink(std::error_code* cause = nullptr);

enum class LinkReceive { kMessage, kTimedOut, kClosed, kFailed };

struct LinkMessage {
  LinkReceive status = LinkReceive::kFailed;
  std::string bytes;
};

// Sends one message; false when the peer is gone.
bool SendLinkMessage(int fd, const std::string& bytes);

// Waits at most `timeout` for one message (at most 256 bytes).
LinkMessage ReceiveLinkMessage(int fd, std::chrono::milliseconds timeout);

// Waits at most `timeout` until one of `fds` is readable (or hung up): its
// index, the lowest first; nothing on time-out. Negative entries are skipped.
std::optional<std::size_t> WaitForReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout);

class WakeDescriptor {
 public:
  static std::optional<WakeDescriptor> Create();

  bool Set() const;
  int Descriptor() const { return fd_.get(); }

 private:
  explicit WakeDescriptor(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace Zephorama::platform
