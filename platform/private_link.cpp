/*
 * Wraps socketpair, poll and eventfd so that a parent and its child can exchange short packets and
 * a thread can wait on several descriptors at once. CreatePrivateLink makes both ends,
 * SendLinkMessage and ReceiveLinkMessage move one packet each, and WaitForReadable picks the first
 * descriptor with something to report, which may be a WakeDescriptor. Calls cut short by a signal
 * are started again, except the single write in Set.
 */
#include "platform/private_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <unistd.h>

namespace Zephorama::platform {

std::optional<PrivateLinkPair> CreatePrivateLink(std::error_code* cause) {
  int ends[2];
  // Sequenced packets keep message borders, so one send is one receive and no length prefix is
  // needed.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    if (cause != nullptr) *cause = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  return PrivateLinkPair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end the
// process. Send at least one byte: ReceiveLinkMessage takes a length of 0 as kClosed.
bool SendLinkMessage(int fd, const std::string& bytes) {
  ssize_t sent;
  do {
    sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

LinkMessage ReceiveLinkMessage(int fd, std::chrono::milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  } while (polled < 0 && errno == EINTR);
  if (polled == 0) return {LinkReceive::kTimedOut, {}};
  if (polled < 0) return {LinkReceive::kFailed, {}};
  // A longer packet is cut to this size and its rest is dropped, not kept for the next call.
  char buffer[256];
  ssize_t got;
  do {
    // Poll has reported the socket ready, but another reader may have taken the packet since;
    // without MSG_DONTWAIT this call could then block past the time limit. That case ends as
    // kTimedOut below.
    got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return {LinkReceive::kClosed, {}};
  if (got < 0) return {errno == EAGAIN ? LinkReceive::kTimedOut : LinkReceive::kFailed, {}};
  return {LinkReceive::kMessage, std::string(buffer, static_cast<std::size_t>(got))};
}

std::optional<std::size_t> WaitForReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> watched;
  for (const int fd : fds) watched.push_back(pollfd{fd, POLLIN, 0});
  int polled;
  do {
    polled = ::poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
  } while (polled < 0 && errno == EINTR);
  for (std::size_t i = 0; polled > 0 && i < watched.size(); ++i) {
    // Any event counts, including hang-up and error, so the caller learns of a dead peer by
    // reading. With descriptors 7 and 9 both ready, the result is 0.
    if (watched[i].revents != 0) return i;
  }
  return std::nullopt;
}

std::optional<WakeDescriptor> WakeDescriptor::Create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  return WakeDescriptor(std::move(fd));
}

// An eventfd takes exactly eight bytes and adds them to its counter, so repeated calls add up and
// the descriptor stays readable until the counter is read.
bool WakeDescriptor::Set() const {
  const std::uint64_t one = 1;
  return ::write(fd_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

}  // namespace Zephorama::platform
