// The players' server's listening socket: its accept loop, which pauses when
// an accept fails instead of retrying at once, and the bounds on its
// connections, which close the excess before its handshake. A full server
// takes a newcomer in place of a connection that holds no seat.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "net/HandshakeEviction.h"
#include "net/WebsocketServerImpl.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace ip = boost::asio::ip;

// The remote address a connection is counted under: an IPv4 peer reaching an
// IPv6 socket as itself, an IPv6 peer as its /64 network (one host commonly
// has the whole of it); empty when the peer is already gone.
std::string CountedAddress(const PlayerConnectionPtr& connection) {
  boost::system::error_code error;
  const ip::tcp::endpoint remote = connection->get_raw_socket().remote_endpoint(error);
  if (error) return {};
  const ip::address address = remote.address();
  if (address.is_v4()) return address.to_string();
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

bool websocket_server::Impl::Listen() {
  boost::system::error_code error;
  ip::tcp::endpoint where;
  if (!listen_address.empty()) {
    const ip::address address = ip::make_address(listen_address, error);
    if (error) {
      StartFailed("the listen address \"" + listen_address + "\" is not an IP address");
      return false;
    }
    where = ip::tcp::endpoint(address, port);
  } else {
    // The IPv6 any-address also takes IPv4 peers; hosts without IPv6 listen on IPv4.
    ip::tcp::acceptor probe(endpoint.get_io_service());
    probe.open(ip::tcp::v6(), error);
    const bool has_ipv6 = !error;
    probe.close(error);
    where = ip::tcp::endpoint(has_ipv6 ? ip::tcp::v6() : ip::tcp::v4(), port);
  }
  auto listening = std::make_unique<ip::tcp::acceptor>(endpoint.get_io_service());
  error.clear();
  listening->open(where.protocol(), error);
  if (!error) listening->set_option(ip::tcp::acceptor::reuse_address(true), error);
  if (!error) listening->bind(where, error);
  if (!error) listening->listen(ip::tcp::socket::max_listen_connections, error);
  if (error) {
    StartFailed(error.message());
    return false;
  }
  acceptor = std::move(listening);
  accepted.clear();
  AcceptNext(nullptr);
  return true;
}

void websocket_server::Impl::AcceptNext(PlayerConnectionPtr connection) {
  if (!acceptor || !acceptor->is_open()) return;
  if (!connection) connection = endpoint.get_connection();
  const std::uint64_t generation = run_generation;
  if (!connection) {
    PauseAccepting(nullptr, boost::asio::error::no_memory, generation);
    return;
  }
  acceptor->async_accept(connection->get_raw_socket(),
                         [this, connection, generation](const boost::system::error_code& error) {
                           OnAccepted(connection, error, generation);
                         });
}

void websocket_server::Impl::OnAccepted(const PlayerConnectionPtr& connection, const boost::system::error_code& error,
                                        std::uint64_t generation) {
  if (generation != run_generation || !acceptor || !acceptor->is_open()) return;  // stopped
  if (error) {
    // Out of descriptors, memory or buffers: what the peers hold is given
    // back only as time passes, so an immediate retry would fail again.
    PauseAccepting(connection, error, generation);
    return;
  }
  const std::string address = CountedAddress(connection);
  ConnectionBounds::Decision decision;
  if (!address.empty()) {
    decision = bounds->Admit(address);
    // Accept one, cut one: the descriptors stay within the bound.
    if (decision.admission == ConnectionBounds::Admission::kOverAll && MakeRoomFor(address)) {
      decision = bounds->Admit(address);
    }
  }
  if (decision.admission != ConnectionBounds::Admission::kAdmitted) {
    Refuse(connection, decision, address);
  } else {
    connection->slot = std::move(decision.slot);
    Track(connection);
    connection->start();
  }
  AcceptNext(nullptr);
}

void websocket_server::Impl::PauseAccepting(const PlayerConnectionPtr& connection,
                                            const boost::system::error_code& error, std::uint64_t generation) {
  if (const auto count = accept_failure_pace.Admit()) {
    ZEB_LOG(loglevel::kError) << "websocket server: cannot accept a connection: " << error.message()
                              << "; accepting again in " << kAcceptPause.count() << " ms" << HeldBackSince(*count);
  }
  accept_pause->expires_after(kAcceptPause);
  // A connection whose accept failed never opened its socket: it serves the next accept.
  accept_pause->async_wait([this, connection, generation](const boost::system::error_code& waited) {
    if (waited || generation != run_generation) return;
    AcceptNext(connection);
  });
}

void websocket_server::Impl::Refuse(const PlayerConnectionPtr& connection, const ConnectionBounds::Decision& decision,
                                    const std::string& address) {
  // Closed before anything is read or written: the refusal costs the accept only.
  boost::system::error_code ignored;
  connection->get_raw_socket().close(ignored);
  if (address.empty()) return;  // the peer was gone already
  const auto count = refusal_pace.Admit();
  if (!count) return;
  const bool over_all = decision.admission == ConnectionBounds::Admission::kOverAll;
  const std::size_t counted = over_all ? decision.in_all : decision.of_address;
  const std::size_t bound = over_all ? bounds->limits().in_all : bounds->limits().per_address;
  ZEB_LOG(loglevel::kWarning) << "websocket server: connection from " << address << " refused: " << counted
                              << (over_all ? " connections in all" : " connections from that address")
                              << ", the bound is " << bound << HeldBackSince(*count);
}

bool websocket_server::Impl::MakeRoomFor(const std::string& address) {
  std::vector<PlayerConnectionPtr> unseated;
  std::vector<std::string_view> addresses;
  for (const websocketpp::connection_hdl& hdl : accepted) {
    PlayerConnectionPtr connection = ConnectionOf(hdl);
    // A closed connection has given its place back or does so as it goes.
    if (!connection || connection->seated || connection->slot.address().empty() ||
        connection->get_state() == websocketpp::session::state::closed) {
      continue;
    }
    unseated.push_back(std::move(connection));
    addresses.push_back(unseated.back()->slot.address());
  }
  const std::optional<std::size_t> picked = PickHandshakeToEvict(addresses);
  if (!picked) return false;
  const PlayerConnectionPtr& evicted = unseated[*picked];
  const std::string evicted_address = evicted->slot.address();
  // Shut down both ways: the peer is cut now, and the descriptor is closed
  // as soon as the loop turns, when the pending read meets the stream's end.
  evicted->terminate(websocketpp::lib::error_code());
  evicted->slot = ConnectionBounds::Slot();
  if (const auto count = eviction_pace.Admit()) {
    ZEB_LOG(loglevel::kWarning) << "websocket server: " << bounds->limits().in_all
                                << " connections in all, the bound; a connection from " << evicted_address
                                << " that holds no seat is cut to take one from " << address
                                << HeldBackSince(*count);
  }
  return true;
}

void websocket_server::Impl::Track(const PlayerConnectionPtr& connection) {
  accepted.erase(std::remove_if(accepted.begin(), accepted.end(),
                                [](const websocketpp::connection_hdl& hdl) { return hdl.expired(); }),
                 accepted.end());
  accepted.push_back(connection->get_handle());
}

void websocket_server::Impl::CloseAcceptor() {
  boost::system::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (accept_pause) accept_pause->cancel();
}

void websocket_server::Impl::EndUnfinishedHandshakes() {
  for (const websocketpp::connection_hdl& hdl : accepted) {
    const PlayerConnectionPtr connection = ConnectionOf(hdl);
    if (connection && connection->get_state() == websocketpp::session::state::connecting) {
      connection->terminate(websocketpp::lib::error_code());
    }
  }
  accepted.clear();
}

}  // namespace Zephorama::GAMESERVER
