/*
 * Runs a websocket connection on a websocketpp endpoint, TLS or plain as the URL's scheme says.
 * connect configures the chosen endpoint once, queues the first attempt and starts a worker thread
 * for the event loop; the handlers run there, update the connection state and then call the
 * owner's callbacks. Other threads may send or close meanwhile, so the flags are atomic and a
 * mutex guards the handle and the URL data. Callbacks and keep-alive times are read without that
 * lock and must be set before connect. reconnect queues a new attempt on the same endpoint from
 * inside a callback, while the loop is still alive to carry it.
 */
#include "net/websocket_client.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <atomic>
#include <cctype>
#include <iostream>
#include <mutex>
#include <type_traits>

#include "common/StoppableWorker.h"
#include "net/WebsocketLibraryLog.h"
#include "platform/debug_output.h"

namespace Zephorama::GAMESERVER {

namespace {

// A client configuration of the library whose own lines go to our runtime
// log, not to standard error: a failing connect would otherwise print a
// library line beside the link's own line on every attempt.
template <typename Base, typename SocketType>
struct LoggedClientConfig : public Base {
  using type = LoggedClientConfig;
  using base = Base;
  using concurrency_type = typename base::concurrency_type;
  using request_type = typename base::request_type;
  using response_type = typename base::response_type;
  using message_type = typename base::message_type;
  using con_msg_manager_type = typename base::con_msg_manager_type;
  using endpoint_msg_manager_type = typename base::endpoint_msg_manager_type;
  using alog_type = WebsocketLibraryLog<concurrency_type, websocketpp::log::alevel>;
  using elog_type = WebsocketLibraryLog<concurrency_type, websocketpp::log::elevel>;
  using rng_type = typename base::rng_type;
  // The endpoint hands its own loggers to the transport, so the log types named here must be the
  // same as those of the outer configuration.
  struct transport_config : public base::transport_config {
    using concurrency_type = typename type::concurrency_type;
    using alog_type = typename type::alog_type;
    using elog_type = typename type::elog_type;
    using request_type = typename type::request_type;
    using response_type = typename type::response_type;
    using socket_type = SocketType;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

using PlainClient = websocketpp::client<
    LoggedClientConfig<websocketpp::config::asio_client, websocketpp::transport::asio::basic_socket::endpoint>>;
using TlsClient = websocketpp::client<
    LoggedClientConfig<websocketpp::config::asio_tls_client, websocketpp::transport::asio::tls_socket::endpoint>>;
using SslContext = boost::asio::ssl::context;
using SslContextPtr = std::shared_ptr<SslContext>;

constexpr const char* kInvalidUrl = "invalid url";
constexpr const char* kNotConnected = "not connected";
constexpr const char* kCloseTextStart = "websocket close, connection state:";
constexpr const char* kFailTextStart = "Fail Info, connection state:";

void ReportLibraryFailure(const std::string& text) { std::cout << text << std::endl; }

enum class Scheme { kTls, kPlain, kInvalid };

// The prefix must be given in lower case, since just the text is folded. The cast matters because
// tolower is undefined for negative char values.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

Scheme SchemeOf(const std::string& url) {
  if (StartsWithNoCase(url, "wss")) return Scheme::kTls;
  if (StartsWithNoCase(url, "ws")) return Scheme::kPlain;
  return Scheme::kInvalid;
}

// The URL parser of the library knows only lower-case schemes.
std::string WithLowerCaseScheme(std::string url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string::npos) return url;
  for (std::size_t i = 0; i < separator; ++i) {
    url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  }
  return url;
}

// The local code and reason are those of this side, the remote ones those of the peer. For a
// closed connection the text begins "websocket close, connection
// state:3(connecting=0,open=1,closing=2,closed=3)".
template <class ConnectionPtr>
std::string DiagnosticText(const char* start, const ConnectionPtr& connection) {
  const websocketpp::lib::error_code error = connection->get_ec();
  return start + std::to_string(static_cast<int>(connection->get_state())) +
         "(connecting=0,open=1,closing=2,closed=3)" +
         " ,local code:" + std::to_string(connection->get_local_close_code()) +
         " ,local reason:" + connection->get_local_close_reason() +
         " ,remote code:" + std::to_string(connection->get_remote_close_code()) +
         " ,remote reason:" + connection->get_remote_close_reason() +
         " ,Error Code:(" + std::to_string(error.value()) + ") -> " + error.message();
}

// Accepts a chain only when OpenSSL trusts it and the leaf names `host`
// (RFC 6125 matching of DNS names and IP addresses).
class HostVerifier {
 public:
  // The matcher is built from host_, not from the parameter, which has been moved from by then.
  // This relies on host_ being declared before match_.
  explicit HostVerifier(std::string host) : host_(std::move(host)), match_(host_) {}
  bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const {
    const bool accepted = match_(preverified, context);
    // OpenSSL runs the callback for the certificates of the chain in turn; depth 0 is the server's
    // own, so success is logged there and not for the issuers.
    if (accepted && X509_STORE_CTX_get_error_depth(context.native_handle()) == 0) {
      platform::OutputDebugLine("Verify Host:" + host_ + "  = true");
    }
    return accepted;
  }

 private:
  std::string host_;
  boost::asio::ssl::host_name_verification match_;
};

// A context per connection: TLS 1.2 or later, peer verification against the
// CA file or the system's store, host name checked against the URL's host.
SslContextPtr MakeTlsContext(const std::string& host, const std::string& ca_file) {
  platform::OutputDebugLine("initialize TSL.");
  auto context = std::make_shared<SslContext>(SslContext::tls_client);
  try {
    context->set_options(SslContext::default_workarounds | SslContext::no_sslv2 | SslContext::no_sslv3 |
                         SslContext::single_dh_use);
    // The options above rule out SSL 2 and 3; this line also rules out TLS 1.0 and 1.1.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // Verification is switched on before the CA file is loaded. If loading throws, the context is
    // still returned and still demands a trusted chain, but has no CA to check it against, so the
    // handshake fails.
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    if (ca_file.empty()) {
      context->set_default_verify_paths();
    } else {
      context->load_verify_file(ca_file);
    }
    context->set_verify_callback(HostVerifier(host));
  } catch (const std::exception& e) {
    platform::OutputDebugLine(e.what());
    ReportLibraryFailure(e.what());
  }
  return context;
}

}  // namespace

// Both endpoints exist in the object, but just the one picked by tls is configured and run. The
// handlers and the run thread hold raw pointers to this struct, so it must outlive the loop.
struct websocket_client::Impl {
  std::string ca_file;
  TlsClient tls_endpoint;
  PlainClient plain_endpoint;
  std::atomic<bool> tls{false};
  ws_client_callbacks callbacks;
  // Set by the open handler; cleared when the connection ends and by connect and close.
  std::atomic<bool> connected{false};
  mutable std::mutex handle_mutex;  // guards handle and url
  // A weak reference: it does not keep the connection alive, and looking it up after the
  // connection has gone yields an error.
  websocketpp::connection_hdl handle;
  std::string url;
  std::string connecting_host;  // host of the connection being made
  // Set at the end of Configure and not cleared again, which limits an object to one configured
  // connect and lets reconnect know that an endpoint is ready.
  bool configured = false;  // the chosen endpoint has its loop and handlers
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds pong_timeout{0};
  std::atomic<bool> awaiting_pong{false};  // a ping is out and its pong has not come
  // Declared last, so it is destroyed first, before the endpoints its loop uses.
  StoppableWorker run_thread;

  template <class Endpoint>
  void Configure(Endpoint& endpoint);
  template <class Endpoint>
  void BindHandlers(Endpoint& endpoint);
  template <class Endpoint>
  bool StartConnection(Endpoint& endpoint, const std::string& target);
  template <class Endpoint>
  bool CloseAndStop(Endpoint& endpoint);
  template <class Endpoint>
  bool Send(Endpoint& endpoint, const std::string& payload, bool binary, std::string& error);

  template <class Endpoint>
  void StartKeepAlive(Endpoint& endpoint, websocketpp::connection_hdl hdl);
  template <class Endpoint>
  void ArmPing(Endpoint& endpoint, websocketpp::connection_hdl hdl);

  void OnOpen(websocketpp::connection_hdl hdl);
  void OnEnded(const std::function<void(const std::string&)>& callback, const std::string& text);
  void RunLoop();
};

template <class Endpoint>
void websocket_client::Impl::Configure(Endpoint& endpoint) {
  // The access log would print request targets (they carry the link token)
  // and frames; the owner logs opens and closes in its own masked lines.
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  endpoint.set_error_channels(websocketpp::log::elevel::rerror | websocketpp::log::elevel::fatal);
  // The library accepts this once per endpoint; a second call throws, so Configure must not run
  // twice on the same one.
  endpoint.init_asio();
  // A compile-time choice is needed because the plain endpoint has no TLS handler to set.
  if constexpr (std::is_same_v<Endpoint, TlsClient>) {
    // The library asks for the context while it makes the connection,
    // before the connection knows its URI: the host comes from the URL that
    // is being connected.
    endpoint.set_tls_init_handler([this](websocketpp::connection_hdl) {
      std::string host;
      {
        // The host is copied so that the mutex is free again while the context loads its
        // certificates.
        std::lock_guard<std::mutex> lock(handle_mutex);
        host = connecting_host;
      }
      return MakeTlsContext(host, ca_file);
    });
  }
  BindHandlers(endpoint);
  configured = true;
}

template <class Endpoint>
void websocket_client::Impl::BindHandlers(Endpoint& endpoint) {
  endpoint.set_open_handler([this, &endpoint](websocketpp::connection_hdl hdl) {
    // The handle is stored and the owner's on_open has run before the first ping is scheduled.
    OnOpen(hdl);
    StartKeepAlive(endpoint, hdl);
  });
  // Lets the next timer tick send a new ping.
  endpoint.set_pong_handler([this](websocketpp::connection_hdl, std::string) { awaiting_pong = false; });
  endpoint.set_pong_timeout_handler([this, &endpoint](websocketpp::connection_hdl hdl, std::string) {
    // The owner hears of the missing pong first; terminate then leads to the close handler, so
    // on_pong_timeout comes before on_close.
    if (callbacks.on_pong_timeout) callbacks.on_pong_timeout();
    websocketpp::lib::error_code error;
    const auto connection = endpoint.get_con_from_hdl(hdl, error);
    // The peer reads nothing, so a close handshake would only wait as well.
    if (!error) connection->terminate(websocketpp::transport::error::make_error_code(websocketpp::transport::error::timeout));
  });
  endpoint.set_close_handler([this, &endpoint](websocketpp::connection_hdl hdl) {
    // The text is built before OnEnded runs, while the connection can still be looked up through
    // its handle.
    OnEnded(callbacks.on_close, DiagnosticText(kCloseTextStart, endpoint.get_con_from_hdl(hdl)));
  });
  endpoint.set_fail_handler([this, &endpoint](websocketpp::connection_hdl hdl) {
    OnEnded(callbacks.on_fail, DiagnosticText(kFailTextStart, endpoint.get_con_from_hdl(hdl)));
  });
  endpoint.set_message_handler(
      [this](websocketpp::connection_hdl, typename Endpoint::message_ptr message) {
        // Text and binary messages arrive alike; the opcode is not passed on.
        if (callbacks.on_message) callbacks.on_message(message->get_payload());
      });
}

template <class Endpoint>
bool websocket_client::Impl::StartConnection(Endpoint& endpoint, const std::string& target) {
  {
    const websocketpp::uri parsed(target);  // an invalid URL is refused just below
    // The lock must end with this block. The TLS handler takes the same mutex while get_connection
    // makes the connection, and holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(handle_mutex);
    connecting_host = parsed.get_valid() ? parsed.get_host() : std::string();
  }
  websocketpp::lib::error_code error;
  const auto connection = endpoint.get_connection(target, error);
  if (error) {
    ReportLibraryFailure(kInvalidUrl);
    return false;
  }
  // This just queues the attempt. Its outcome arrives later through the open or fail handler, so
  // true means started, not connected.
  endpoint.connect(connection);
  return true;
}

template <class Endpoint>
bool websocket_client::Impl::CloseAndStop(Endpoint& endpoint) {
  try {
    if (connected) {
      websocketpp::connection_hdl current;
      {
        std::lock_guard<std::mutex> lock(handle_mutex);
        current = handle;
      }
      websocketpp::lib::error_code error;
      const auto connection = endpoint.get_con_from_hdl(current, error);
      // The connection may have left the open state since the flag was read, and this form of
      // close throws when the state does not allow it.
      if (!error && connection->get_state() == websocketpp::session::state::open) {
        connection->close(websocketpp::close::status::normal, "");
      }
    }
    // Stopped whether or not a connection is open, so that a loop carrying
    // a pending connection attempt ends too.
    endpoint.stop();
    return true;
  } catch (const std::exception& e) {
    ReportLibraryFailure(e.what());
    // The loop must be stopped on this path too, or the join in close would wait for a loop that
    // goes on running.
    endpoint.stop();
    return false;
  }
}

// Works on a copy of the handle, so handlers are not held up by the mutex while the library sends.
// True means that the library has taken the message into its queue, not that the peer has received
// it. The error text is written on failure and otherwise left alone.
template <class Endpoint>
bool websocket_client::Impl::Send(Endpoint& endpoint, const std::string& payload, bool binary,
                                  std::string& error) {
  websocketpp::connection_hdl current;
  {
    std::lock_guard<std::mutex> lock(handle_mutex);
    current = handle;
  }
  const auto opcode = binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
  websocketpp::lib::error_code result;
  try {
    endpoint.send(current, payload, opcode, result);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  if (result) {
    error = result.message();
    return false;
  }
  return true;
}

// Runs at each open because the pong time-out belongs to the connection, not to the endpoint. The
// flag is reset since an earlier connection may have ended with its ping unanswered.
template <class Endpoint>
void websocket_client::Impl::StartKeepAlive(Endpoint& endpoint, websocketpp::connection_hdl hdl) {
  if (ping_interval.count() <= 0) return;
  websocketpp::lib::error_code error;
  const auto connection = endpoint.get_con_from_hdl(hdl, error);
  if (error) return;
  connection->set_pong_timeout(static_cast<long>(pong_timeout.count()));
  awaiting_pong = false;
  ArmPing(endpoint, hdl);
}

// One ping at a time: a new ping would restart the wait for the pong.
template <class Endpoint>
void websocket_client::Impl::ArmPing(Endpoint& endpoint, websocketpp::connection_hdl hdl) {
  // The timer fires once and its handler arms the next, so the chain ends by itself when the
  // connection is gone or no longer open. The handle is captured by value, which ties a chain to
  // its own connection across reconnects.
  endpoint.set_timer(static_cast<long>(ping_interval.count()),
                     [this, &endpoint, hdl](const websocketpp::lib::error_code& cancelled) {
                       if (cancelled) return;
                       websocketpp::lib::error_code error;
                       const auto connection = endpoint.get_con_from_hdl(hdl, error);
                       if (error || connection->get_state() != websocketpp::session::state::open) return;
                       // exchange returns the old value, so a ping goes out just when none is
                       // pending. With an interval of 5 s and a time-out of 20 s, an unanswered
                       // ping sent at 5 s lets the ticks at 10, 15 and 20 s pass silently and
                       // times out at 25 s.
                       if (!awaiting_pong.exchange(true)) connection->ping(std::string(), error);
                       ArmPing(endpoint, hdl);
                     });
}

void websocket_client::Impl::OnOpen(websocketpp::connection_hdl hdl) {
  {
    std::lock_guard<std::mutex> lock(handle_mutex);
    // Stored before connected becomes true, so a sender that sees the flag also finds the handle.
    handle = hdl;
  }
  connected = true;
  if (callbacks.on_open) callbacks.on_open();
}

void websocket_client::Impl::OnEnded(const std::function<void(const std::string&)>& callback,
                                     const std::string& text) {
  // State is cleared before the callback, and the mutex is released by then, because the callback
  // may call reconnect, which takes the same mutex.
  connected = false;
  {
    std::lock_guard<std::mutex> lock(handle_mutex);
    handle.reset();
  }
  if (callback) callback(text);
}

// run returns when it is stopped or when no connection, timer or pending attempt is left. A new
// attempt therefore has to be queued from inside a handler, before the loop runs out of work.
void websocket_client::Impl::RunLoop() {
  try {
    if (tls) {
      tls_endpoint.run();
    } else {
      plain_endpoint.run();
    }
  } catch (const std::exception& e) {
    ReportLibraryFailure(e.what());
  }
}

websocket_client::websocket_client(std::string ca_file) : impl_(std::make_unique<Impl>()) {
  impl_->ca_file = std::move(ca_file);
}

// The thread is joined in close, before impl_ is destroyed, because the loop works on a raw
// pointer to it.
websocket_client::~websocket_client() { close(); }

bool websocket_client::set_message_callback(ws_client_callbacks callbacks) {
  impl_->callbacks = std::move(callbacks);
  return true;
}

void websocket_client::set_keepalive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
  impl_->ping_interval = interval;
  impl_->pong_timeout = timeout;
}

bool websocket_client::connect(const std::string& url) {
  impl_->connected = false;
  // A URL with a wrong scheme is refused before Configure and leaves the object usable. One
  // refused later, by the endpoint, has already used up the single connect.
  if (impl_->configured) return false;  // one connect per object
  const Scheme scheme = SchemeOf(url);
  if (scheme == Scheme::kInvalid) {
    ReportLibraryFailure(kInvalidUrl);
    return false;
  }
  const std::string target = WithLowerCaseScheme(url);
  impl_->tls = scheme == Scheme::kTls;
  try {
    bool started = false;
    if (impl_->tls) {
      impl_->Configure(impl_->tls_endpoint);
      started = impl_->StartConnection(impl_->tls_endpoint, target);
    } else {
      impl_->Configure(impl_->plain_endpoint);
      started = impl_->StartConnection(impl_->plain_endpoint, target);
    }
    if (!started) return false;
  } catch (const std::exception& e) {
    ReportLibraryFailure(e.what());
    return false;
  }
  {
    // The URL is saved before the loop starts, so that a reconnect with an empty argument from the
    // very first callback finds it. It is kept as given; reconnect folds the scheme again.
    std::lock_guard<std::mutex> lock(impl_->handle_mutex);
    impl_->url = url;
  }
  // The thread starts after the attempt has been queued, since a loop without work would return at
  // once.
  return impl_->run_thread.Start([impl = impl_.get()](const StopToken&) { impl->RunLoop(); }) ==
         StoppableWorker::StartResult::kStarted;
}

// The scheme is not examined again: the endpoint chosen by connect stays in use, so a new URL has
// to keep to the same kind of transport.
bool websocket_client::reconnect(const std::string& url) {
  if (!impl_->configured) return false;
  std::string target;
  {
    std::lock_guard<std::mutex> lock(impl_->handle_mutex);
    if (!url.empty()) impl_->url = url;
    // The target is copied inside the block because StartConnection locks the same mutex.
    target = WithLowerCaseScheme(impl_->url);
  }
  try {
    return impl_->tls ? impl_->StartConnection(impl_->tls_endpoint, target)
                      : impl_->StartConnection(impl_->plain_endpoint, target);
  } catch (const std::exception& e) {
    ReportLibraryFailure(e.what());
    return false;
  }
}

bool websocket_client::close() {
  bool closed = true;
  if (impl_->configured) {
    closed = impl_->tls ? impl_->CloseAndStop(impl_->tls_endpoint) : impl_->CloseAndStop(impl_->plain_endpoint);
  }
  // The endpoint has been told to stop before this point; otherwise the run thread would stay in
  // its loop and the join would wait for it.
  impl_->run_thread.Stop();
  // The loop may stop before the close handshake reports the end.
  impl_->connected = false;
  {
    std::lock_guard<std::mutex> lock(impl_->handle_mutex);
    impl_->handle.reset();
  }
  return closed;
}

bool websocket_client::send(const std::string& payload, bool binary, std::string& error) {
  // An early answer for the plain case. The connection can still end between this check and the
  // send, and then the library's own error text is returned.
  if (!impl_->connected) {
    error = kNotConnected;
    return false;
  }
  return impl_->tls ? impl_->Send(impl_->tls_endpoint, payload, binary, error)
                    : impl_->Send(impl_->plain_endpoint, payload, binary, error);
}

bool websocket_client::is_connected() const { return impl_->connected; }

}  // namespace Zephorama::GAMESERVER
