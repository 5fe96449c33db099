#include "net/websocket_server.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <atomic>
#include <cctype>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/WebsocketLibraryLog.h"
#include "platform/agent_thread.h"
#include "protocol_id_def.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

// The plain server of the library with its lines going to our log.
struct ServerConfig : public websocketpp::config::asio {
  using type = ServerConfig;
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
};

using Server = websocketpp::server<ServerConfig>;
using ConnectionPtr = Server::connection_ptr;
using HandleSet = std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;

constexpr const char* kSessionIdKey = "sid";
constexpr const char* kPlayTokenKey = "playToken";
constexpr const char* kStoppingReason = "Server stopping";

// Access-log channels that would print request targets (they carry the play
// token) or message contents, and the per-frame header line, which would
// write to stdout for every player message.
constexpr websocketpp::log::level kHiddenAccessChannels =
    websocketpp::log::alevel::connect | websocketpp::log::alevel::fail |
    websocketpp::log::alevel::http | websocketpp::log::alevel::debug_handshake |
    websocketpp::log::alevel::devel | websocketpp::log::alevel::frame_header |
    websocketpp::log::alevel::frame_payload | websocketpp::log::alevel::message_payload;

bool SameConnection(const websocketpp::connection_hdl& a, const websocketpp::connection_hdl& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

void ReportLibraryFailure(const std::string& text) { std::cout << "Websocket: " << text << std::endl; }

}  // namespace

struct websocket_server::Impl {
  ws_server_callbacks callbacks;
  Server endpoint;
  std::thread run_thread;
  std::uint16_t port = 0;
  std::string listen_address;  // empty: every address
  std::string start_failure;   // why the last start could not listen
  std::map<std::int64_t, websocketpp::connection_hdl> connections;  // guarded by map_mutex
  HandleSet refused;                                                  // guarded by map_mutex
  std::mutex map_mutex;
  bool asio_ready = false;
  std::atomic<bool> stopping{false};
  // Counts runs of the loop, so that stop work posted to a loop that had
  // already ended does not run in a later run.
  std::uint64_t run_generation = 0;

  void SetUpOnce();
  bool Listen();
  void OnOpen(websocketpp::connection_hdl hdl);
  void OnMessage(websocketpp::connection_hdl hdl, Server::message_ptr message);
  void OnClose(websocketpp::connection_hdl hdl);
  void CloseAllOnLoop();
  void RunLoop();
  ConnectionPtr ConnectionOf(const websocketpp::connection_hdl& hdl);
  static std::string CloseText(const ConnectionPtr& connection);
};

websocket_server& websocket_server::instance() {
  static websocket_server server;
  return server;
}

websocket_server::websocket_server() : impl_(std::make_unique<Impl>()) {}

websocket_server::~websocket_server() { stop(); }

bool websocket_server::set_callbacks(std::uint16_t port, ws_server_callbacks callbacks) {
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
  endpoint.clear_access_channels(kHiddenAccessChannels);
  endpoint.init_asio();
  endpoint.set_message_handler(
      [this](websocketpp::connection_hdl hdl, Server::message_ptr message) { OnMessage(hdl, message); });
  endpoint.set_open_handler([this](websocketpp::connection_hdl hdl) { OnOpen(hdl); });
  endpoint.set_close_handler([this](websocketpp::connection_hdl hdl) { OnClose(hdl); });
  asio_ready = true;
}

void websocket_server::set_listen_address(const std::string& address) { impl_->listen_address = address; }

bool websocket_server::Impl::Listen() {
  websocketpp::lib::error_code error;
  if (!listen_address.empty()) {
    boost::system::error_code address_error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(listen_address, address_error);
    if (address_error) {
      start_failure = "the listen address \"" + listen_address + "\" is not an IP address";
      ReportLibraryFailure(start_failure);
      return false;
    }
    endpoint.listen(boost::asio::ip::tcp::endpoint(address, port), error);
  } else {
    // The IPv6 any-address also takes IPv4 peers; hosts without IPv6 listen on IPv4.
    boost::system::error_code probe_error;
    boost::asio::ip::tcp::acceptor probe(endpoint.get_io_service());
    probe.open(boost::asio::ip::tcp::v6(), probe_error);
    const bool has_ipv6 = !probe_error;
    probe.close(probe_error);
    endpoint.listen(has_ipv6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), port, error);
  }
  if (!error) endpoint.start_accept(error);
  if (error) {
    start_failure = error.message();
    ReportLibraryFailure(start_failure);
    if (endpoint.is_listening()) {
      websocketpp::lib::error_code ignored;
      endpoint.stop_listening(ignored);
    }
    return false;
  }
  return true;
}

bool websocket_server::start() {
  impl_->start_failure.clear();
  if (impl_->run_thread.joinable()) {
    impl_->start_failure = "the server runs already";
    return false;
  }
  try {
    impl_->SetUpOnce();
    impl_->endpoint.set_reuse_addr(true);
    if (!impl_->Listen()) return false;
  } catch (const websocketpp::exception& e) {
    impl_->start_failure = e.what();
    ReportLibraryFailure(impl_->start_failure);
    return false;
  }
  impl_->stopping = false;
  ++impl_->run_generation;
  impl_->run_thread = platform::StartAgentThread([impl = impl_.get()] { impl->RunLoop(); });
  return true;
}

void websocket_server::Impl::RunLoop() {
  try {
    endpoint.run();
  } catch (...) {
    // The loop ends; stop() still joins and cleans up.
  }
}

void websocket_server::Impl::CloseAllOnLoop() {
  websocketpp::lib::error_code error;
  endpoint.stop_listening(error);
  std::lock_guard<std::mutex> lock(map_mutex);
  for (const auto& [sid, hdl] : connections) {
    const ConnectionPtr connection = ConnectionOf(hdl);
    if (!connection) continue;
    error = connection->pause_reading();
    if (error) {
      ReportLibraryFailure(error.message());
      continue;
    }
    connection->close(websocketpp::close::status::normal, kStoppingReason, error);
  }
  connections.clear();
}

bool websocket_server::stop() {
  if (!impl_->asio_ready || !impl_->endpoint.is_listening()) return true;
  impl_->stopping = true;
  try {
    // The acceptor belongs to the loop's thread: stop it there.
    impl_->endpoint.get_io_service().post([impl = impl_.get(), generation = impl_->run_generation] {
      if (generation != impl->run_generation) return;
      try {
        impl->CloseAllOnLoop();
      } catch (...) {
      }
    });
  } catch (...) {
  }
  if (impl_->run_thread.joinable()) impl_->run_thread.join();
  // When the loop had ended early, nothing ran the posted work.
  try {
    if (impl_->endpoint.is_listening()) impl_->CloseAllOnLoop();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(impl_->map_mutex);
  impl_->connections.clear();
  impl_->refused.clear();  // closes that never came after the loop ended
  return true;
}

std::string websocket_server::start_failure() const { return impl_->start_failure; }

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
  const auto opcode =
      binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
  try {
    websocketpp::lib::error_code error;
    impl_->endpoint.send(found->second, payload, opcode, error);
    return !error;
  } catch (...) {
    return false;
  }
}

ConnectionPtr websocket_server::Impl::ConnectionOf(const websocketpp::connection_hdl& hdl) {
  websocketpp::lib::error_code error;
  ConnectionPtr connection = endpoint.get_con_from_hdl(hdl, error);
  return error ? nullptr : connection;
}

void websocket_server::Impl::OnOpen(websocketpp::connection_hdl hdl) {
  const ConnectionPtr connection = ConnectionOf(hdl);
  if (!connection) return;
  const std::string target = connection->get_resource();
  const std::int64_t sid = session_id_of(target);
  const std::string play_token = get_query_param(target, kPlayTokenKey);

  std::lock_guard<std::mutex> lock(map_mutex);
  websocketpp::lib::error_code error;
  const bool accepted = !stopping && callbacks.on_validate && callbacks.on_validate(sid, play_token);
  if (!accepted) {
    refused.insert(hdl);
    connection->close(websocketpp::close::status::normal, kStoppingReason, error);
    return;
  }
  const auto older = connections.find(sid);
  if (older != connections.end()) {
    endpoint.close(older->second, websocketpp::close::status::normal, kStoppingReason, error);
  }
  connections[sid] = hdl;
  if (callbacks.on_open) callbacks.on_open(sid);
}

void websocket_server::Impl::OnMessage(websocketpp::connection_hdl hdl, Server::message_ptr message) {
  const ConnectionPtr connection = ConnectionOf(hdl);
  if (!connection || !callbacks.on_message) return;
  callbacks.on_message(session_id_of(connection->get_resource()), message->get_payload());
}

std::string websocket_server::Impl::CloseText(const ConnectionPtr& connection) {
  const websocketpp::lib::error_code error = connection->get_ec();
  return "websocket client close, connection state:" +
         std::to_string(static_cast<int>(connection->get_state())) +
         "(connecting=0,open=1,closing=2,closed=3)" +
         " ,local code:" + std::to_string(connection->get_local_close_code()) +
         " ,local reason:" + connection->get_local_close_reason() +
         " ,remote code:" + std::to_string(connection->get_remote_close_code()) +
         " ,remote reason:" + connection->get_remote_close_reason() +
         " ,Error Code:(" + std::to_string(error.value()) + ") -> " + error.message();
}

void websocket_server::Impl::OnClose(websocketpp::connection_hdl hdl) {
  const ConnectionPtr connection = ConnectionOf(hdl);
  if (!connection) return;
  const std::int64_t sid = session_id_of(connection->get_resource());
  std::lock_guard<std::mutex> lock(map_mutex);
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
  const std::string query = question == std::string::npos ? target : target.substr(question + 1);
  std::string value;
  std::size_t begin = 0;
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
    magnitude = std::min<std::int64_t>(magnitude * 10 + (text[at] - '0'), -kMin);
  }
  return negative ? std::max(-magnitude, kMin) : std::min(magnitude, kMax);
}

}  // namespace Zephorama::GAMESERVER
