#pragma once
// The program's websocket client (plain and TLS). It serves one connection at
// a time, runs that connection's event loop on a thread of its own, reports
// open, message, close and failure through callbacks, and can start a new
// connection from inside its close or fail callback. Library failures are
// false results with the library's text on standard output; nothing throws.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Zephorama::GAMESERVER {

struct ws_client_callbacks {
  std::function<void(const std::string& payload)> on_message;
  std::function<void()> on_open;
  std::function<void(const std::string& text)> on_close;
  std::function<void(const std::string& text)> on_fail;
  // With a keep-alive: the peer left a ping unanswered; the connection is
  // ended next, which reports its close.
  std::function<void()> on_pong_timeout;
};

class websocket_client {
 public:
  // Servers are verified against `ca_file` when it is set, else against the
  // system's default trust store.
  explicit websocket_client(std::string ca_file = std::string());
  // Closes the connection and joins the run thread.
  ~websocket_client();

  websocket_client(const websocket_client&) = delete;
  websocket_client& operator=(const websocket_client&) = delete;

  // Stores the callbacks (unset ones are skipped); always true. Called before connect.
  bool set_message_callback(ws_client_callbacks callbacks);

  // Pings an open connection every `interval` and ends it when a pong does
  // not come within `timeout`: a peer that stopped reading (a stalled
  // process behind an open TCP connection) is noticed. Called before connect;
  // a zero interval (the default) sends no pings.
  void set_keepalive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

  // "wss://" (any letter case) selects TLS, "ws://" plain; anything else, or a
  // URL the endpoint refuses, is "invalid url" and false. Starts the first
  // connection and the run thread. Once per object.
  bool connect(const std::string& url);

  // A new connection on the endpoint chosen by connect, to `url` or, when it
  // is empty, to the last URL. Meant for the close and fail callbacks, whose
  // loop then carries the new connection. False when the URL is refused.
  bool reconnect(const std::string& url);

  // Closes an open connection with 1000, stops the loop and joins the run
  // thread (also while no connection is open). False when the library fails.
  bool close();

  // Sends on the open connection as binary (opcode 2) or text (opcode 1).
  // False, with the reason in `error`, when not connected or when the
  // library reports an error.
  bool send(const std::string& payload, bool binary, std::string& error);

  bool is_connected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Zephorama::GAMESERVER
