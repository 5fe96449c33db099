#pragma once
// The agent's local websocket server (plain TCP). Each connection names its
// session in the query of its opening request ("sid", "playToken"); at most
// one connection per session id is kept, and the user accepts or refuses each
// new connection. One server per process.
//
// Whatever its peers do, the server's cost stays bounded: connections in all
// and per remote address (the excess is closed at once, before its
// handshake), what each link holds for sending (over it the link is closed
// with 1008), and the time a closing link may take. When every place is
// taken, a newcomer whose address has room takes the place of a connection
// that holds no seat (its handshake unfinished or its play token refused),
// the oldest of the address holding the most of them: bare connections
// cannot lock the players out, and a seated player is never cut. When the
// process runs out of descriptors, accepting pauses instead of retrying at
// once.
#include <chrono>
#include <cstddef>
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
  // Connections at a time, from the accept to the close of the descriptor,
  // whether or not their handshake is done: well below the open-files limit,
  // so that the engine and the indexer link keep theirs.
  static constexpr std::size_t kConnectionsInAll = 256;
  // The same from one remote address (IPv6: one /64 network).
  static constexpr std::size_t kConnectionsPerAddress = 32;
  // What one link may hold for sending, counted as each frame's payload and
  // kFrameCost on top; a link that would hold more is closed with 1008.
  static constexpr std::size_t kHeldForSendingPerLink = 4 * 1024 * 1024;
  static constexpr std::size_t kFrameCost = 256;
  static constexpr std::uint16_t kSendOverrunCloseCode = 1008;
  // How long a closing link waits for its peer's close before it is cut.
  static constexpr std::chrono::milliseconds kCloseHandshakeLimit{1000};
  // The pause before accepting again after an accept failed (out of
  // descriptors, memory or buffers).
  static constexpr std::chrono::milliseconds kAcceptPause{100};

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

  // Stops listening at once; connections already taken stay, a handshake
  // still under way is refused. stop() ends the rest.
  void stop_accepting();

  // Why the last start could not listen ("Address already in use"); empty
  // after a start that listens. Read by the thread that called start.
  std::string start_failure() const;

  // Stops listening, closes every connection, ends those whose handshake is
  // not done, and joins the run thread. Always true; a later start listens
  // again.
  bool stop();

  // Starts the close handshake of the session's connection with `code` and
  // `reason`. False when the session is unknown or the library refuses.
  bool close(std::int64_t sid, std::uint16_t code, const std::string& reason);

  // Sends a text (opcode 1) or binary (opcode 2) message to the session's
  // connection. False when the session is unknown or the send fails; a send
  // that would take the link over what it may hold closes the link instead.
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
