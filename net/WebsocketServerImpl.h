#pragma once
// The players' websocket server's inner parts, shared by the .cpp files that
// make it up (its life and callbacks, its accept loop, its sends). Included
// by those files only: it pulls in the websocket library.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/LogPace.h"
#include "net/ConnectionBounds.h"
#include "net/LinkSendBudget.h"
#include "net/WebsocketLibraryLog.h"
#include "net/websocket_server.h"
#include "protocol_id_def.pb.h"

namespace Zephorama::GAMESERVER {

// What the server keeps on each of the library's connections.
struct PlayerConnectionState {
  // The connection's place in the bounds, given back when the connection,
  // and with it its descriptor, is gone, or as it is cut to make room.
  ConnectionBounds::Slot slot;
  // Set once its handshake is done and its play token taken: a seated
  // player's link is never cut to make room. Read and written on the loop's
  // thread only.
  bool seated = false;
  // Shared with the frames the link holds, which give their part back when
  // they are written or dropped, even after the connection is gone.
  std::shared_ptr<LinkSendBudget> sends =
      std::make_shared<LinkSendBudget>(websocket_server::kHeldForSendingPerLink);
};

// The plain server of the library with its lines going to our log.
struct PlayerServerConfig : public websocketpp::config::asio {
  using type = PlayerServerConfig;
  using base = websocketpp::config::asio;
  using concurrency_type = base::concurrency_type;
  using request_type = base::request_type;
  using response_type = base::response_type;
  using message_type = base::message_type;
  using con_msg_manager_type = base::con_msg_manager_type;
  using endpoint_msg_manager_type = base::endpoint_msg_manager_type;
  using alog_type = WebsocketLibraryLog<concurrency_type, websocketpp::log::alevel>;
  using elog_type = WebsocketLibraryLog<concurrency_type, websocketpp::log::elevel>;
  using rng_type = base::rng_type;
  using connection_base = PlayerConnectionState;
  struct transport_config : public base::transport_config {
    using concurrency_type = type::concurrency_type;
    using alog_type = type::alog_type;
    using elog_type = type::elog_type;
    using request_type = type::request_type;
    using response_type = type::response_type;
    using socket_type = websocketpp::transport::asio::basic_socket::endpoint;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
  // A player's frame is never longer than the protocol allows; a longer
  // message closes its connection (1009) before it is read.
  static const std::size_t max_message_size = NUX::PROTOCOLS::ENUM_LIMIT_PACKAGE_MAX_LEN;
  // A peer that does not answer a close, because it stopped reading or never
  // will, keeps its link (and the stop of the server) no longer than this.
  static const long timeout_close_handshake =
      static_cast<long>(websocket_server::kCloseHandshakeLimit.count());
};

using PlayerServer = websocketpp::server<PlayerServerConfig>;
using PlayerConnectionPtr = PlayerServer::connection_ptr;
using HandleSet = std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;

struct websocket_server::Impl {
  ws_server_callbacks callbacks;
  std::shared_ptr<ConnectionBounds> bounds = std::make_shared<ConnectionBounds>(
      ConnectionBounds::Limits{kConnectionsInAll, kConnectionsPerAddress});
  PlayerServer endpoint;
  // Orders start, stop and stop_accepting, which the work thread and the
  // indexer's thread may call at once; the loop's thread never takes it.
  std::mutex lifecycle_mutex;
  std::thread run_thread;  // guarded by lifecycle_mutex
  std::uint16_t port = 0;
  std::string listen_address;  // empty: every address
  std::string start_failure;   // why the last start could not listen
  std::map<std::int64_t, websocketpp::connection_hdl> connections;  // guarded by map_mutex
  HandleSet refused;                                                  // guarded by map_mutex
  std::mutex map_mutex;
  bool asio_ready = false;
  std::atomic<bool> stopping{false};
  // Counts runs of the loop, so that work posted to a loop that had already
  // ended does not run in a later run.
  std::uint64_t run_generation = 0;

  // The accept loop's own; used on the loop's thread once it runs.
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<boost::asio::steady_timer> accept_pause;
  // Every connection started and perhaps not yet gone, oldest first.
  std::deque<websocketpp::connection_hdl> accepted;
  LogPace refusal_pace;
  LogPace eviction_pace;
  LogPace accept_failure_pace;
  LogPace overrun_pace;

  // websocket_server.cpp: life and callbacks.
  void SetUpOnce();
  void OnOpen(websocketpp::connection_hdl hdl);
  void OnMessage(websocketpp::connection_hdl hdl, PlayerServer::message_ptr message);
  void OnClose(websocketpp::connection_hdl hdl);
  void CloseAllOnLoop();
  void RunLoop();
  // Runs `work` on the loop's thread, in this run of the loop only.
  void PostToLoop(std::function<void(Impl&)> work);
  static void ReportFailure(const std::string& text);
  // Reports why a start could not listen and keeps it for start_failure().
  void StartFailed(const std::string& text);
  PlayerConnectionPtr ConnectionOf(const websocketpp::connection_hdl& hdl);
  static std::string CloseText(const PlayerConnectionPtr& connection);

  // WebsocketServerAccept.cpp: the listening socket and the bounds.
  bool Listen();
  void AcceptNext(PlayerConnectionPtr connection);
  void OnAccepted(const PlayerConnectionPtr& connection, const boost::system::error_code& error,
                  std::uint64_t generation);
  void PauseAccepting(const PlayerConnectionPtr& connection, const boost::system::error_code& error,
                      std::uint64_t generation);
  void Refuse(const PlayerConnectionPtr& connection, const ConnectionBounds::Decision& decision,
              const std::string& address);
  // With every place taken, cuts the connection without a seat that
  // PickHandshakeToEvict names, and gives its place back at once; false when
  // every connection is seated.
  bool MakeRoomFor(const std::string& address);
  void Track(const PlayerConnectionPtr& connection);
  void CloseAcceptor();
  void EndUnfinishedHandshakes();

  // WebsocketServerSend.cpp: frames within each link's budget.
  bool SendFrame(const PlayerConnectionPtr& connection, websocketpp::frame::opcode::value opcode,
                 const std::string& payload);
  bool OnPing(websocketpp::connection_hdl hdl, const std::string& payload);
  void OnSendOverrun(const PlayerConnectionPtr& connection, std::size_t asked);
};

// The tail of a paced line that stands for more than one event.
inline std::string HeldBackSince(std::uint64_t count) {
  return count > 1 ? " (" + std::to_string(count - 1) + " more since the last line)" : std::string();
}

}  // namespace Zephorama::GAMESERVER
