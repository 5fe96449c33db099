/*
 * Runs one websocketpp connection on a background thread and lets the test thread wait for what
 * happens to it. The handlers run on that loop thread, record each event under one mutex and wake
 * the waiters, whose predicates read the record. Connect has to come first, since it creates the
 * connection and starts the loop; destruction closes, waits and joins.
 */
#include "support/websocket_test_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zeb_test {

namespace {
using Client = websocketpp::client<websocketpp::config::asio_client>;
}  // namespace

struct WebsocketTestClient::Impl {
  Client endpoint;
  std::thread loop;
  websocketpp::connection_hdl hdl;
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool failed = false;
  std::optional<CloseSeen> closed;
  std::vector<ReceivedMessage> messages;

  // The predicate runs with lock held, so it may read the fields directly but must not lock again.
  // The result is its last value, false after a timeout.
  template <class Predicate>
  bool WaitFor(std::chrono::milliseconds limit, Predicate predicate) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, predicate);
  }
};

WebsocketTestClient::WebsocketTestClient() : impl_(std::make_unique<Impl>()) {
  Client& endpoint = impl_->endpoint;
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  endpoint.init_asio();
  // The handlers capture the Impl pointer, which stays valid until the destructor has joined the
  // loop.
  Impl* impl = impl_.get();
  endpoint.set_open_handler([impl](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->open = true;
    impl->changed.notify_all();
  });
  endpoint.set_fail_handler([impl](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->failed = true;
    impl->changed.notify_all();
  });
  endpoint.set_close_handler([impl](websocketpp::connection_hdl hdl) {
    Client::connection_ptr connection = impl->endpoint.get_con_from_hdl(hdl);
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->closed = CloseSeen{connection->get_remote_close_code(), connection->get_remote_close_reason()};
    // Clearing open makes a later Close a no-op.
    impl->open = false;
    impl->changed.notify_all();
  });
  endpoint.set_message_handler([impl](websocketpp::connection_hdl, Client::message_ptr message) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->messages.push_back(
        {message->get_opcode() == websocketpp::frame::opcode::binary, message->get_payload()});
    impl->changed.notify_all();
  });
}

WebsocketTestClient::~WebsocketTestClient() {
  Close();
  if (impl_->loop.joinable()) {
    // The loop ends once the connection has closed; a stuck close is cut short.
    if (!impl_->WaitFor(kPatience, [this] { return impl_->closed || impl_->failed; })) {
      impl_->endpoint.stop();
    }
    impl_->loop.join();
  }
}

bool WebsocketTestClient::Connect(std::uint16_t port, const std::string& target,
                                  std::chrono::milliseconds limit) {
  websocketpp::lib::error_code error;
  Client::connection_ptr connection =
      impl_->endpoint.get_connection("ws://127.0.0.1:" + std::to_string(port) + target, error);
  if (error) return false;
  // A peer that ignores the close frame holds the connection for 2000 ms, well below the
  // destructor's kPatience.
  connection->set_close_handshake_timeout(2000);
  impl_->hdl = connection->get_handle();
  impl_->endpoint.connect(connection);
  // run() returns once it has no work left, so the connect is queued before the thread starts.
  impl_->loop = std::thread([this] { impl_->endpoint.run(); });
  // A failed connection or an early close ends the wait too, so open tells which one happened.
  return impl_->WaitFor(limit, [this] { return impl_->open || impl_->failed || impl_->closed; }) &&
         impl_->open;
}

bool WebsocketTestClient::SendText(const std::string& payload) {
  websocketpp::lib::error_code error;
  // Success means the frame was queued, not that the peer has received it.
  impl_->endpoint.send(impl_->hdl, payload, websocketpp::frame::opcode::text, error);
  return !error;
}

bool WebsocketTestClient::SendBinary(const std::string& payload) {
  websocketpp::lib::error_code error;
  impl_->endpoint.send(impl_->hdl, payload, websocketpp::frame::opcode::binary, error);
  return !error;
}

void WebsocketTestClient::Close() {
  websocketpp::lib::error_code error;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (!impl_->open) return;
  }
  impl_->endpoint.close(impl_->hdl, websocketpp::close::status::normal, "client done", error);
}

std::optional<CloseSeen> WebsocketTestClient::WaitClosed(std::chrono::milliseconds limit) {
  // A timeout needs no branch: closed is then still empty, unless the close landed just after.
  impl_->WaitFor(limit, [this] { return impl_->closed.has_value(); });
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->closed;
}

bool WebsocketTestClient::WaitMessages(std::size_t count, std::chrono::milliseconds limit) {
  // messages is never cleared, so after two messages a wait for one more needs a count of 3.
  return impl_->WaitFor(limit, [this, count] { return impl_->messages.size() >= count; });
}

std::vector<ReceivedMessage> WebsocketTestClient::Messages() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->messages;
}

}  // namespace zeb_test
