#pragma once
// The agent's local websocket server (plain TCP). Each connection names its
// session in the query of its opening request ("sid", "playToken"); at most
// one connection per session id is kept, and the user accepts or refuses each
// new connection. One server per process.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Zephorama::GAMESERVER {

struct ws_server_callbacks {
  std::function<void(std::int64_t sid, const std::string& payload)> on_message;
  std::function<void(std::int64_t sid)> on_open;
  std::function<void(std::int64_t sid, const std::string& text)> on_close;
  // True to accept the connection. While unset, every connection is refused.
  std::function<bool(std::int64_t sid, const std::string& play_token)> on_validate;
  // When set, the close of a connection that validate refused comes here
  // instead of to on_close: refusals can come by the thousand, and their
  // diagnostic text is of no use.
  std::function<void(std::int64_t sid)> on_refused_close;
};

class websocket_server {
 public:
  static websocket_server& instance();

  ~websocket_server();
  websocket_server(const websocket_server&) = delete;
  websocket_server& operator=(const websocket_server&) = delete;

  // Stores the listening port and the callbacks; always true. Called before start.
  bool set_callbacks(std::uint16_t port, ws_server_callbacks callbacks);

  // Narrows the next start to one local address ("127.0.0.1", "::1", a LAN
  // address); empty, the default, listens on every address.
  void set_listen_address(const std::string& address);

  // Listens on the stored port (on the listen address when one is set, else
  // on the IPv6 any-address, IPv4 when the host has no IPv6) and starts the
  // run thread. False when the endpoint cannot listen.
  bool start();

  // Why the last start could not listen ("Address already in use"); empty
  // after a start that listens. Read by the thread that called start.
  std::string start_failure() const;

  // Stops listening, closes every connection and joins the run thread.
  // Always true; a later start listens again.
  bool stop();

  // Starts the close handshake of the session's connection with `code` and
  // `reason`. False when the session is unknown or the library refuses.
  bool close(std::int64_t sid, std::uint16_t code, const std::string& reason);

  // Sends a text (opcode 1) or binary (opcode 2) message to the session's
  // connection. False when the session is unknown or the send fails.
  bool send(std::int64_t sid, const std::string& payload, bool binary);

  // The value of `key` in the query of a request target (no percent-decoding;
  // the last piece of the same name wins); empty when absent.
  static std::string get_query_param(const std::string& target, const std::string& key);

  // The leading decimal number of the "sid" value, as a 32-bit signed number
  // (saturated at its limits); 0 when absent or not a number.
  static std::int64_t session_id_of(const std::string& target);

 private:
  websocket_server();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Zephorama::GAMESERVER
