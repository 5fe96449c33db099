#pragma once
// A bare websocket client on loopback for the server tests: one connection,
// its own loop thread, and a record of what it saw.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/wait_until.h"

namespace zeb_test {

struct ReceivedMessage {
  bool binary = false;
  std::string payload;
};

struct CloseSeen {
  std::uint16_t code = 0;
  std::string reason;
};

class WebsocketTestClient {
 public:
  WebsocketTestClient();
  ~WebsocketTestClient();  // closes the connection and joins the loop

  WebsocketTestClient(const WebsocketTestClient&) = delete;
  WebsocketTestClient& operator=(const WebsocketTestClient&) = delete;

  // Connects to ws://127.0.0.1:<port><target>; true once the handshake is done.
  bool Connect(std::uint16_t port, const std::string& target,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

  bool SendText(const std::string& payload);
  bool SendBinary(const std::string& payload);
  void Close();

  // The peer's close code and reason once the connection has closed.
  std::optional<CloseSeen> WaitClosed(std::chrono::milliseconds limit = kPatience);
  bool WaitMessages(std::size_t count, std::chrono::milliseconds limit = kPatience);
  std::vector<ReceivedMessage> Messages();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeb_test
