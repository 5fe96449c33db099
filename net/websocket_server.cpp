/*
 * Runs a websocketpp endpoint on one thread of its own and keeps a map from session ids to player
 * connections. start() prepares the endpoint, listens and starts the thread; the handlers then
 * seat or refuse connections, pass messages on and report closes through the user's callbacks.
 * Other threads reach a connection through send() and close(), with map_mutex guarding the map and
 * the refused set. Work on the acceptor is posted to the loop's thread, while lifecycle_mutex
 * keeps start(), stop_accepting() and stop() from overlapping. stop() joins the thread, after
 * which start() may be called again.
 */
#include "net/websocket_server.h"

#include <cctype>
#include <iostream>
#include <limits>

#include "common/PeerTextLog.h"
#include "net/WebsocketServerImpl.h"
#include "platform/agent_thread.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr const char* kSessionIdKey = "sid";
constexpr const char* kPlayTokenKey = "playToken";
// Refused and replaced connections get this same text, so a peer cannot tell from it which of the
// three happened.
constexpr const char* kStoppingReason = "Server stopping";

// Access-log channels that would print request targets (they carry the play
// token) or message contents, and the per-frame header line, which would
// write to stdout for every player message.
constexpr websocketpp::log::level kHiddenAccessChannels =
    websocketpp::log::alevel::connect | websocketpp::log::alevel::fail |
    websocketpp::log::alevel::http | websocketpp::log::alevel::debug_handshake |
    websocketpp::log::alevel::devel | websocketpp::log::alevel::frame_header |
    websocketpp::log::alevel::frame_payload | websocketpp::log::alevel::message_payload;

// A connection_hdl is a weak pointer without an equality of its own: two handles are the same when
// neither is ordered before the other by owner. This holds even for a handle whose connection is
// gone.
bool SameConnection(const websocketpp::connection_hdl& a, const websocketpp::connection_hdl& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

websocket_server& websocket_server::instance() {
  static websocket_server server;
  return server;
}

websocket_server::websocket_server() : impl_(std::make_unique<Impl>()) {}

// The run thread works through a raw pointer to the Impl, so it has to be joined before impl_ is
// destroyed.
websocket_server::~websocket_server() { stop(); }

bool websocket_server::set_callbacks(std::uint16_t port, ws_server_callbacks callbacks) {
  // Written without a lock, and OnMessage reads the callbacks without one on the run thread: a
  // change during a run would be a data race.
  impl_->port = port;
  impl_->callbacks = std::move(callbacks);
  return true;
}

void websocket_server::Impl::SetUpOnce() {
  if (asio_ready) {
    // The loop of an earlier run has stopped; let it run again.
    endpoint.reset();
    return;
  }
  endpoint.set_access_channels(websocketpp::log::alevel::all);
  // Takes channels out of the set enabled just above, so it has to come second.
  endpoint.clear_access_channels(kHiddenAccessChannels);
  endpoint.init_asio();
  endpoint.set_message_handler(
      [this](websocketpp::connection_hdl hdl, PlayerServer::message_ptr message) { OnMessage(hdl, message); });
  endpoint.set_open_handler([this](websocketpp::connection_hdl hdl) { OnOpen(hdl); });
  endpoint.set_close_handler([this](websocketpp::connection_hdl hdl) { OnClose(hdl); });
  endpoint.set_ping_handler(
      [this](websocketpp::connection_hdl hdl, const std::string& payload) { return OnPing(hdl, payload); });
  // The timer needs the io_service, which exists only after init_asio.
  accept_pause = std::make_unique<boost::asio::steady_timer>(endpoint.get_io_service());
  asio_ready = true;
}

void websocket_server::set_listen_address(const std::string& address) { impl_->listen_address = address; }

void websocket_server::Impl::ReportFailure(const std::string& text) { std::cout << "Websocket: " << text << std::endl; }

void websocket_server::Impl::StartFailed(const std::string& text) {
  start_failure = text;
  ReportFailure(text);
}

bool websocket_server::start() {
  std::lock_guard<std::mutex> lifecycle(impl_->lifecycle_mutex);
  impl_->start_failure.clear();
  if (impl_->run_thread.joinable()) {
    impl_->start_failure = "the server runs already";
    return false;
  }
  try {
    impl_->SetUpOnce();
    // The first accept is already this run's.
    ++impl_->run_generation;
    if (!impl_->Listen()) return false;
  } catch (const std::exception& e) {
    impl_->StartFailed(e.what());
    return false;
  }
  // Early enough for the handlers, since they run inside endpoint.run(), whose thread starts on
  // the next line.
  impl_->stopping = false;
  impl_->run_thread = platform::StartAgentThread([impl = impl_.get()] { impl->RunLoop(); });
  return true;
}

void websocket_server::Impl::RunLoop() {
  // An exception that left the thread's body would end the process through std::terminate.
  try {
    endpoint.run();
  } catch (...) {
    // The loop ends; stop() still joins and cleans up.
  }
}

void websocket_server::Impl::CloseAllOnLoop() {
  CloseAcceptor();
  EndUnfinishedHandshakes();
  websocketpp::lib::error_code error;
  std::lock_guard<std::mutex> lock(map_mutex);
  for (const auto& [sid, hdl] : connections) {
    const PlayerConnectionPtr connection = ConnectionOf(hdl);
    if (!connection) continue;
    // Reading is paused before the close goes out, so that a player who keeps sending adds no
    // further input. A failure skips this connection only.
    error = connection->pause_reading();
    if (error) {
      ReportFailure(error.message());
      continue;
    }
    connection->close(websocketpp::close::status::normal, kStoppingReason, error);
  }
  // From here send() and close() no longer find these sessions. OnClose can still report them,
  // since it takes the sid from the request target and not from this map.
  connections.clear();
}

void websocket_server::Impl::PostToLoop(std::function<void(Impl&)> work) {
  try {
    // Work left over from an earlier run must not touch a later one. If run 3 ends with a close
    // still queued, the next start makes the generation 4, and the queued work sees 3 != 4 and
    // returns instead of closing the new acceptor. Exceptions are caught inside because one that
    // escaped would end endpoint.run().
    endpoint.get_io_service().post([this, generation = run_generation, work = std::move(work)] {
      if (generation != run_generation) return;
      try {
        work(*this);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

void websocket_server::stop_accepting() {
  std::lock_guard<std::mutex> lifecycle(impl_->lifecycle_mutex);
  if (!impl_->run_thread.joinable()) return;
  // Set before the acceptor is closed, so that OnOpen already refuses a handshake that completes
  // in between.
  impl_->stopping = true;
  // The acceptor belongs to the loop's thread: it is closed there.
  impl_->PostToLoop([](Impl& impl) { impl.CloseAcceptor(); });
}

// The join waits until the loop has no work left. A callback runs on that very thread and so must
// not call stop(). map_mutex is taken only after the join, because OnClose needs it while the last
// connections close.
bool websocket_server::stop() {
  std::lock_guard<std::mutex> lifecycle(impl_->lifecycle_mutex);
  if (!impl_->run_thread.joinable()) return true;
  impl_->stopping = true;
  impl_->PostToLoop([](Impl& impl) { impl.CloseAllOnLoop(); });
  impl_->run_thread.join();
  // When the loop had ended early, nothing ran the posted work.
  try {
    impl_->CloseAllOnLoop();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(impl_->map_mutex);
  impl_->connections.clear();
  impl_->refused.clear();  // closes that never came after the loop ended
  return true;
}

std::string websocket_server::start_failure() const { return impl_->start_failure; }

// True means that the close handshake has begun, not that it is over: the session stays in the map
// until OnClose removes it.
bool websocket_server::close(std::int64_t sid, std::uint16_t code, const std::string& reason) {
  std::lock_guard<std::mutex> lock(impl_->map_mutex);
  const auto found = impl_->connections.find(sid);
  if (found == impl_->connections.end()) return false;
  try {
    websocketpp::lib::error_code error;
    impl_->endpoint.close(found->second, static_cast<websocketpp::close::status::value>(code), reason, error);
    return !error;
  } catch (...) {
    return false;
  }
}

bool websocket_server::send(std::int64_t sid, const std::string& payload, bool binary) {
  std::lock_guard<std::mutex> lock(impl_->map_mutex);
  const auto found = impl_->connections.find(sid);
  if (found == impl_->connections.end()) return false;
  const PlayerConnectionPtr connection = impl_->ConnectionOf(found->second);
  if (!connection) return false;
  const auto opcode = binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
  try {
    return impl_->SendFrame(connection, opcode, payload);
  } catch (...) {
    return false;
  }
}

// Turns the weak handle into a shared pointer that keeps the connection alive while the caller
// uses it. Null when the connection is gone, which callers have to check.
PlayerConnectionPtr websocket_server::Impl::ConnectionOf(const websocketpp::connection_hdl& hdl) {
  websocketpp::lib::error_code error;
  PlayerConnectionPtr connection = endpoint.get_con_from_hdl(hdl, error);
  return error ? nullptr : connection;
}

void websocket_server::Impl::OnOpen(websocketpp::connection_hdl hdl) {
  const PlayerConnectionPtr connection = ConnectionOf(hdl);
  if (!connection) return;
  const std::string target = connection->get_resource();
  const std::int64_t sid = session_id_of(target);
  const std::string play_token = get_query_param(target, kPlayTokenKey);

  // Held to the end, on_validate and on_open included; OnClose does the same for its callbacks.
  // Since send() and close() take this mutex too, calling them from one of these callbacks would
  // deadlock.
  std::lock_guard<std::mutex> lock(map_mutex);
  websocketpp::lib::error_code error;
  // While stopping, the user is not asked at all.
  const bool accepted = !stopping && callbacks.on_validate && callbacks.on_validate(sid, play_token);
  if (!accepted) {
    // Lets OnClose tell this close from that of a seated connection with the same sid.
    refused.insert(hdl);
    connection->close(websocketpp::close::status::normal, kStoppingReason, error);
    return;
  }
  const auto older = connections.find(sid);
  // With session 7 already seated, the newcomer takes over entry 7 and the older link starts to
  // close. The user thus gets a second on_open(7), and the on_close(7) that follows is the older
  // link's, while 7 is still connected.
  if (older != connections.end()) {
    endpoint.close(older->second, websocketpp::close::status::normal, kStoppingReason, error);
  }
  connections[sid] = hdl;
  connection->seated = true;
  if (callbacks.on_open) callbacks.on_open(sid);
}

void websocket_server::Impl::OnMessage(websocketpp::connection_hdl hdl, PlayerServer::message_ptr message) {
  const PlayerConnectionPtr connection = ConnectionOf(hdl);
  if (!connection || !callbacks.on_message) return;
  // No lock is held here, so on_message may answer with send() directly.
  callbacks.on_message(session_id_of(connection->get_resource()), message->get_payload());
}

// A remote code of 1006 means that the link dropped without a close frame from the player.
std::string websocket_server::Impl::CloseText(const PlayerConnectionPtr& connection) {
  const websocketpp::lib::error_code error = connection->get_ec();
  return "websocket client close, connection state:" +
         std::to_string(static_cast<int>(connection->get_state())) +
         "(connecting=0,open=1,closing=2,closed=3)" +
         " ,local code:" + std::to_string(connection->get_local_close_code()) +
         " ,local reason:" + connection->get_local_close_reason() +
         " ,remote code:" + std::to_string(connection->get_remote_close_code()) +
         // The player's own words: up to 123 bytes of any text.
         " ,remote reason:" + LogEscapedText(connection->get_remote_close_reason(), kLogPeerFieldLimit) +
         " ,Error Code:(" + std::to_string(error.value()) + ") -> " + error.message();
}

void websocket_server::Impl::OnClose(websocketpp::connection_hdl hdl) {
  const PlayerConnectionPtr connection = ConnectionOf(hdl);
  if (!connection) return;
  const std::int64_t sid = session_id_of(connection->get_resource());
  std::lock_guard<std::mutex> lock(map_mutex);
  // Without on_refused_close, a refused connection goes on to on_close below; the comparison of
  // handles then keeps a seated connection of the same sid in the map.
  if (refused.erase(hdl) > 0 && callbacks.on_refused_close) {
    callbacks.on_refused_close(sid);
    return;
  }
  const std::string text = CloseText(connection);
  // A connection that was replaced leaves its successor registered.
  const auto found = connections.find(sid);
  if (found != connections.end() && SameConnection(found->second, hdl)) connections.erase(found);
  if (callbacks.on_close) callbacks.on_close(sid, text);
}

std::string websocket_server::get_query_param(const std::string& target, const std::string& key) {
  const std::size_t question = target.find('?');
  // A target without '?' is searched as a whole, so sid=5 alone reads like /?sid=5.
  const std::string query = question == std::string::npos ? target : target.substr(question + 1);
  std::string value;
  std::size_t begin = 0;
  // For a=1&sid=5 (9 characters) the first piece ends at 3 and the second begins at 4; no further
  // '&' is found, so it ends at 9, and begin becomes 10, which ends the loop.
  while (begin <= query.size()) {
    std::size_t end = query.find('&', begin);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(begin, end - begin);
    const std::size_t equals = piece.find('=');
    if (equals != std::string::npos && piece.compare(0, equals, key) == 0 && equals == key.size()) {
      value = piece.substr(equals + 1);  // a later piece of the same name wins
    }
    begin = end + 1;
  }
  return value;
}

// Connections without a usable sid share session 0, so an accepted one replaces the one before it.
// Likewise 7 and 007 name one session.
std::int64_t websocket_server::session_id_of(const std::string& target) {
  const std::string text = get_query_param(target, kSessionIdKey);
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Accumulates in 64 bits and stops growing at the 32-bit limit.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  std::int64_t magnitude = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    // The cap is 2147483648, the magnitude of the lowest value, so the product stays far below the
    // 64-bit limit. 3000000000 is held at the cap and returned as 2147483647; with a minus sign it
    // gives -2147483648.
    magnitude = std::min<std::int64_t>(magnitude * 10 + (text[at] - '0'), -kMin);
  }
  return negative ? std::max(-magnitude, kMin) : std::min(magnitude, kMax);
}

}  // namespace Zephorama::GAMESERVER
