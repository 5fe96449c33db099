#pragma once
// Loopback ports for one test process that no other process gets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zeb_test {

// A loopback TCP port that nothing listens on, kept for the rest of the
// process: a socket stays bound to it (with address reuse, never
// listening), so connections to it are refused and the system hands it to
// no other socket of any process, while a server of this test that binds it
// with address reuse (as the agent's servers and the stand-ins do) still can.
// A port picked and let go instead could be taken by a neighbouring test's
// server before ours binds it, and our clients would reach that one.
inline std::uint16_t ReservedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(address.sin_port);  // the descriptor stays open until the process ends
}

}  // namespace zeb_test
