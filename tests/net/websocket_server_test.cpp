#include "net/websocket_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/PlayTokenMatch.h"
#include "support/net_test_support.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "support/sanitizer.h"
#include "support/wait_until.h"
#include "support/websocket_test_client.h"

namespace {

using Zephorama::GAMESERVER::PlayTokenMatches;
using Zephorama::GAMESERVER::websocket_server;
using Zephorama::GAMESERVER::ws_server_callbacks;
using zeb_test::WaitUntil;
using zeb_test::WebsocketTestClient;

constexpr std::uint16_t kNormalClose = 1000;
constexpr const char* kStoppingReason = "Server stopping";
constexpr const char* kGoodToken = "play-token-1";

struct QueryCase {
  std::string target;
  std::int64_t sid;
  std::string play_token;
};

TEST(WebsocketServerQuery, SessionIdAndPlayTokenFromTheRequestTarget) {
  const std::vector<QueryCase> cases = {
      {"/?sid=42&playToken=abc", 42, "abc"},
      {"/?playToken=abc", 0, "abc"},
      {"/?sid=7&sid=8", 8, ""},
      {"sid=5&playToken=t", 5, "t"},  // no "?": the whole text is the query
      {"/p?a=1?sid=9", 0, ""},        // only the first "?" starts the query
      {"/?sid&playToken", 0, ""},     // pieces without "=" are skipped
      {"/?sid=&playToken=", 0, ""},
      {"/?sid=abc", 0, ""},
      {"/?sid=12abc", 12, ""},
      {"/?sid=-3", -3, ""},
      {"/?xsid=5&sidx=6", 0, ""},
      {"/?playToken=a=b&sid=1", 1, "a=b"},  // split at the first "="
      {"/?playToken=a%3Db", 0, "a%3Db"},    // no percent-decoding
      {"/?sid=2147483647", 2147483647, ""},
      {"/?sid=2147483648", 2147483647, ""},  // saturates at the 32-bit limit
      {"/?sid=99999999999999999999999999", 2147483647, ""},
      {"/?sid=-2147483648", -2147483648LL, ""},
      {"/?sid=-2147483649", -2147483648LL, ""},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(websocket_server::session_id_of(c.target), c.sid) << c.target;
    EXPECT_EQ(websocket_server::get_query_param(c.target, "playToken"), c.play_token) << c.target;
  }
}

TEST(WebsocketServerQuery, PlayTokensMatchOnlyWhenEqual) {
  EXPECT_TRUE(PlayTokenMatches("secret", "secret"));
  EXPECT_TRUE(PlayTokenMatches("", ""));
  EXPECT_FALSE(PlayTokenMatches("secret", "secreT"));
  EXPECT_FALSE(PlayTokenMatches("secret", "secre"));
  EXPECT_FALSE(PlayTokenMatches("secret", "secrets"));
  EXPECT_FALSE(PlayTokenMatches("secret", "secretsecret"));  // repeats of the expected token
  EXPECT_FALSE(PlayTokenMatches("secret", ""));
  EXPECT_FALSE(PlayTokenMatches("", "x"));
}

// What the server reported through its callbacks.
struct Recorder {
  std::mutex lock;
  std::vector<std::int64_t> opens;
  std::vector<std::pair<std::int64_t, std::string>> closes;
  std::vector<std::pair<std::int64_t, std::string>> messages;

  std::size_t CloseCount() {
    std::lock_guard<std::mutex> guard(lock);
    return closes.size();
  }
  std::vector<std::int64_t> Opens() {
    std::lock_guard<std::mutex> guard(lock);
    return opens;
  }
};

class WebsocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = zeb_test::ReservedLoopbackPort();
    ASSERT_TRUE(server().set_callbacks(port_, Callbacks(true)));
  }

  void TearDown() override {
    server().stop();
    server().set_callbacks(0, {});
    server().set_listen_address("");
  }

  static websocket_server& server() { return websocket_server::instance(); }

  ws_server_callbacks Callbacks(bool with_validate) {
    ws_server_callbacks callbacks;
    callbacks.on_open = [this](std::int64_t sid) {
      std::lock_guard<std::mutex> guard(recorder_.lock);
      recorder_.opens.push_back(sid);
    };
    callbacks.on_close = [this](std::int64_t sid, const std::string& text) {
      std::lock_guard<std::mutex> guard(recorder_.lock);
      recorder_.closes.emplace_back(sid, text);
    };
    callbacks.on_message = [this](std::int64_t sid, const std::string& payload) {
      std::lock_guard<std::mutex> guard(recorder_.lock);
      recorder_.messages.emplace_back(sid, payload);
    };
    if (with_validate) {
      callbacks.on_validate = [](std::int64_t, const std::string& token) {
        return PlayTokenMatches(kGoodToken, token);
      };
    }
    return callbacks;
  }

  static std::string Target(std::int64_t sid, const std::string& token = kGoodToken) {
    return "/?sid=" + std::to_string(sid) + "&playToken=" + token;
  }

  // Connects and waits until the server has registered the connection.
  void ConnectAccepted(WebsocketTestClient& client, std::int64_t sid) {
    const std::size_t opens_before = recorder_.Opens().size();
    ASSERT_TRUE(client.Connect(port_, Target(sid)));
    ASSERT_TRUE(WaitUntil([&] { return recorder_.Opens().size() > opens_before; }));
  }

  std::uint16_t port_ = 0;
  Recorder recorder_;
};

TEST_F(WebsocketServerTest, MessagesFlowBothWaysUntilTheClientCloses) {
  ASSERT_TRUE(server().start());
  WebsocketTestClient client;
  ConnectAccepted(client, 42);
  EXPECT_EQ(recorder_.Opens(), std::vector<std::int64_t>{42});

  ASSERT_TRUE(client.SendText("hello server"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(recorder_.lock);
    return !recorder_.messages.empty();
  }));
  {
    std::lock_guard<std::mutex> guard(recorder_.lock);
    EXPECT_EQ(recorder_.messages[0], std::make_pair(std::int64_t{42}, std::string("hello server")));
  }

  EXPECT_TRUE(server().send(42, "text out", false));
  EXPECT_TRUE(server().send(42, std::string("bin\0out", 7), true));
  ASSERT_TRUE(client.WaitMessages(2));
  const auto received = client.Messages();
  EXPECT_FALSE(received[0].binary);
  EXPECT_EQ(received[0].payload, "text out");
  EXPECT_TRUE(received[1].binary);
  EXPECT_EQ(received[1].payload, std::string("bin\0out", 7));

  // A text that the library refuses to send reports failure.
  EXPECT_FALSE(server().send(42, "\xff\xfe", false));

  client.Close();
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }));
  {
    std::lock_guard<std::mutex> guard(recorder_.lock);
    EXPECT_EQ(recorder_.closes[0].first, 42);
    EXPECT_EQ(recorder_.closes[0].second.rfind("websocket client close, connection state:3"
                                               "(connecting=0,open=1,closing=2,closed=3) ,local code:1000",
                                               0),
              0u)
        << recorder_.closes[0].second;
    EXPECT_NE(recorder_.closes[0].second.find(" ,remote code:1000 ,remote reason:client done ,Error Code:("),
              std::string::npos)
        << recorder_.closes[0].second;
  }
  EXPECT_FALSE(server().send(42, "after close", false));
  EXPECT_FALSE(server().send(43, "never connected", false));
}

TEST_F(WebsocketServerTest, SecondConnectionOfASessionReplacesTheFirst) {
  ASSERT_TRUE(server().start());
  WebsocketTestClient first;
  ConnectAccepted(first, 5);
  WebsocketTestClient second;
  ConnectAccepted(second, 5);

  const auto seen = first.WaitClosed();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, kNormalClose);
  EXPECT_EQ(seen->reason, kStoppingReason);
  // The first one's close has been handled; the second stays registered.
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }));
  EXPECT_TRUE(server().send(5, "to the second", false));
  ASSERT_TRUE(second.WaitMessages(1));
  EXPECT_EQ(second.Messages()[0].payload, "to the second");
  EXPECT_TRUE(first.Messages().empty());
}

TEST_F(WebsocketServerTest, RefusedConnectionLeavesTheRegisteredOneAlone) {
  ASSERT_TRUE(server().start());
  WebsocketTestClient accepted;
  ConnectAccepted(accepted, 5);

  WebsocketTestClient intruder;
  intruder.Connect(port_, Target(5, "wrong-token"));
  const auto seen = intruder.WaitClosed();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, kNormalClose);
  EXPECT_EQ(seen->reason, kStoppingReason);
  // Its close is reported like any other, but it was never opened.
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }));
  EXPECT_EQ(recorder_.Opens(), std::vector<std::int64_t>{5});

  EXPECT_TRUE(server().send(5, "still here", false));
  ASSERT_TRUE(accepted.WaitMessages(1));
  EXPECT_FALSE(accepted.WaitClosed(std::chrono::milliseconds(0)).has_value());
}

// A refused connection's close goes to its own callback when one is set, and
// the library's lines about it reach the runtime log (a line a second at
// most), not standard output or error.
TEST_F(WebsocketServerTest, RefusedConnectionsAreQuietAndTheirClosesReportedApart) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  std::mutex lock;
  std::vector<std::int64_t> refused_closes;
  ws_server_callbacks callbacks = Callbacks(true);
  callbacks.on_refused_close = [&](std::int64_t sid) {
    std::lock_guard<std::mutex> guard(lock);
    refused_closes.push_back(sid);
  };
  server().set_callbacks(port_, std::move(callbacks));
  ASSERT_TRUE(server().start());
  const zeb_test::RuntimeLogDelta log;
  zeb_net_test::StreamCapture out(1);
  zeb_net_test::StreamCapture err(2);
  constexpr int kRefused = 20;
  for (int i = 0; i < kRefused; ++i) {
    WebsocketTestClient intruder;
    if (intruder.Connect(port_, Target(7, "wrong-token"))) {
      const auto seen = intruder.WaitClosed();
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->reason, kStoppingReason);
    }
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return refused_closes.size() == kRefused;
  }));
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(err.Finish(), "");
  EXPECT_EQ(recorder_.CloseCount(), 0u);
  EXPECT_TRUE(recorder_.Opens().empty());
  EXPECT_LE(log.Of("websocket library: "), 4u);  // at most a line a second from each of its two logs
}

// A player's message longer than the protocol's maximum frame closes its
// connection (1009) before it is taken; one of the maximum length passes.
// The user may close a session's connection with a code of its choice.
TEST_F(WebsocketServerTest, MessagesOverTheProtocolsMaximumCloseTheirConnection) {
  constexpr std::size_t kMaximum = 65536;
  ASSERT_TRUE(server().start());
  WebsocketTestClient client;
  ConnectAccepted(client, 11);
  ASSERT_TRUE(client.SendBinary(std::string(kMaximum, 'm')));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(recorder_.lock);
    return recorder_.messages.size() == 1;
  }));
  ASSERT_TRUE(client.SendBinary(std::string(kMaximum + 1, 'm')));
  const auto seen = client.WaitClosed();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 1009);
  {
    std::lock_guard<std::mutex> guard(recorder_.lock);
    EXPECT_EQ(recorder_.messages.size(), 1u);
  }

  WebsocketTestClient other;
  ConnectAccepted(other, 12);
  EXPECT_TRUE(server().close(12, 1008, "read queue overrun"));
  const auto closed = other.WaitClosed();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, "read queue overrun");
  EXPECT_FALSE(server().close(13, 1008, "nobody"));
}

TEST_F(WebsocketServerTest, WithoutAValidateCallbackEveryConnectionIsRefused) {
  server().set_callbacks(port_, Callbacks(false));
  ASSERT_TRUE(server().start());
  WebsocketTestClient client;
  client.Connect(port_, Target(9));
  const auto seen = client.WaitClosed();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->reason, kStoppingReason);
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }));
  EXPECT_TRUE(recorder_.Opens().empty());
  EXPECT_FALSE(server().send(9, "nobody", false));
}

TEST_F(WebsocketServerTest, StopClosesConnectionsAndALaterStartListensAgain) {
  EXPECT_TRUE(server().stop());  // never started: returns at once

  ASSERT_TRUE(server().start());
  EXPECT_FALSE(server().start());  // already running
  WebsocketTestClient client;
  ConnectAccepted(client, 1);
  EXPECT_TRUE(server().stop());
  const auto seen = client.WaitClosed();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, kNormalClose);
  EXPECT_EQ(seen->reason, kStoppingReason);
  EXPECT_FALSE(server().send(1, "stopped", false));
  EXPECT_TRUE(server().stop());

  ASSERT_TRUE(server().start());
  WebsocketTestClient again;
  ConnectAccepted(again, 2);
  EXPECT_TRUE(server().send(2, "second run", false));
  ASSERT_TRUE(again.WaitMessages(1));
}

TEST_F(WebsocketServerTest, StartFailsWhileAnotherSocketHoldsThePort) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor holder(context);
  holder.open(boost::asio::ip::tcp::v4());
  // Address reuse as the server's own: the test's reservation of the port
  // does not stand in the way, the holder's listening does.
  holder.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  holder.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), port_));
  holder.listen();

  EXPECT_FALSE(server().start());
  EXPECT_TRUE(server().stop());

  holder.close();
  EXPECT_TRUE(server().start());  // a failed start leaves the server usable
}

// Every address of 127/8 reaches this host's loopback: a server on the
// any-address takes a peer on 127.0.0.2, one narrowed to 127.0.0.1 does not.
TEST_F(WebsocketServerTest, AListenAddressNarrowsTheServerToIt) {
  const auto reaches = [this](const char* address) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket peer(context);
    boost::system::error_code error;
    peer.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port_), error);
    return !error;
  };
  ASSERT_TRUE(server().start());
  EXPECT_TRUE(reaches("127.0.0.1"));
  EXPECT_TRUE(reaches("127.0.0.2"));
  server().stop();

  server().set_listen_address("127.0.0.1");
  ASSERT_TRUE(server().start());
  EXPECT_TRUE(reaches("127.0.0.1"));
  EXPECT_FALSE(reaches("127.0.0.2"));
  WebsocketTestClient client;
  ConnectAccepted(client, 3);
  server().stop();

  server().set_listen_address("localhost");  // a name, not an address
  EXPECT_FALSE(server().start());
}

// ---- the server's bounds ----

// A peer on a raw socket from a chosen address of 127/8, which speaks only
// as much websocket as a test needs and reads only when asked.
class RawPeer {
 public:
  RawPeer() = default;
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { Close(); }

  // With `receive_buffer` > 0 the socket's receive buffer is made that small.
  bool Connect(std::uint16_t port, const std::string& source, int receive_buffer = 0) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const timeval patience{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    return Bind(source) && Reach(port);
  }

  // Sends the opening request; true when the server answered it with 101.
  bool Upgrade(std::uint16_t port, const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!Send(request)) return false;
    std::string reply;
    char byte = 0;
    while (reply.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &byte, 1, 0) != 1) return false;
      reply += byte;
    }
    return reply.rfind("HTTP/1.1 101", 0) == 0;
  }

  // False once the connection is cut (or nothing went for 5 s).
  bool Send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += static_cast<std::size_t>(sent);
    }
    return true;
  }

  // True when the server cuts the connection within 5 s: the end of the
  // stream or a reset, whatever it sent before.
  bool WaitCut() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got == 0) return true;
      if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  // True when the server has cut the connection (without waiting).
  bool IsCut() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got == 0) return true;
      if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // The port is picked at the connect, among those no socket is bound to: a
  // port picked here could be one a neighbouring test has reserved on
  // 127.0.0.1 for its server.
  bool Bind(const std::string& source) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    return ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1 &&
           ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
  }
  bool Reach(std::uint16_t port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0;
  }

  int fd_ = -1;
};

// A masked client ping carrying the most a control frame may (125 bytes).
std::string LargestPing() { return std::string("\x89\xfd\0\0\0\0", 6) + std::string(125, 'p'); }

bool CloseReported(Recorder& recorder, std::int64_t sid) {
  return WaitUntil([&] {
    std::lock_guard<std::mutex> guard(recorder.lock);
    for (const auto& [closed, text] : recorder.closes) {
      if (closed == sid) return true;
    }
    return false;
  });
}

// Connections over the bound of their address, or over the bound in all,
// are cut before their handshake; a connection that goes makes room again.
TEST_F(WebsocketServerTest, ConnectionsOverTheBoundsAreCutBeforeTheirHandshake) {
  constexpr std::size_t kPerAddress = websocket_server::kConnectionsPerAddress;
  constexpr std::size_t kInAll = websocket_server::kConnectionsInAll;
  ASSERT_TRUE(server().start());
  std::vector<std::unique_ptr<RawPeer>> links;
  std::int64_t sid = 1000;
  const auto upgrades = [&](const std::string& source) {
    auto peer = std::make_unique<RawPeer>();
    const bool upgraded = peer->Connect(port_, source) && peer->Upgrade(port_, Target(++sid));
    if (upgraded) links.push_back(std::move(peer));
    return upgraded;
  };
  const zeb_test::RuntimeLogDelta log;
  for (std::size_t i = 0; i < kPerAddress; ++i) ASSERT_TRUE(upgrades("127.0.0.2")) << i;
  EXPECT_FALSE(upgrades("127.0.0.2"));
  // The server writes its line just after it cuts the connection.
  const std::string refusal =
      "websocket server: connection from 127.0.0.2 refused: 32 connections from that address, the bound is 32";
  EXPECT_TRUE(WaitUntil([&] { return log.Of(refusal) >= 1u; }));
  EXPECT_EQ(log.Of(refusal), 1u);
  for (int address = 3; links.size() < kInAll; ++address) {
    const std::string source = "127.0.0." + std::to_string(address);
    for (std::size_t i = 0; i < kPerAddress && links.size() < kInAll; ++i) ASSERT_TRUE(upgrades(source)) << source;
  }
  EXPECT_FALSE(upgrades("127.0.0.200"));
  EXPECT_FALSE(upgrades("127.0.0.1"));
  EXPECT_TRUE(WaitUntil([&] { return recorder_.Opens().size() == kInAll; })) << recorder_.Opens().size();

  links.front()->Close();
  EXPECT_TRUE(WaitUntil([&] { return upgrades("127.0.0.200"); }));
  EXPECT_FALSE(upgrades("127.0.0.201"));
}

// A full server takes a newcomer in place of a connection that holds no
// seat: bare connections from forty addresses, more than every place left
// beside the players seated at their address's bound, do not keep a player
// with its token out, nor cut a seated player; an address at its bound is
// refused even then, and the server holds no more than its bound in all.
TEST_F(WebsocketServerTest, AFullServerCutsABareConnectionForANewcomerAndNeverASeatedPlayer) {
  constexpr std::size_t kPerAddress = websocket_server::kConnectionsPerAddress;
  constexpr std::size_t kInAll = websocket_server::kConnectionsInAll;
  constexpr int kFloodAddresses = 40;
  constexpr int kBarePerAddress = 8;  // 320 in all, more than the 224 places left
  ASSERT_TRUE(server().start());
  std::vector<std::unique_ptr<RawPeer>> seated;
  for (std::size_t i = 0; i < kPerAddress; ++i) {
    seated.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(seated.back()->Connect(port_, "127.0.0.2") &&
                seated.back()->Upgrade(port_, Target(static_cast<std::int64_t>(i + 1))))
        << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return recorder_.Opens().size() == kPerAddress; }));

  const zeb_test::RuntimeLogDelta log;
  std::vector<std::unique_ptr<RawPeer>> bare;
  for (int round = 0; round < kBarePerAddress; ++round) {
    for (int address = 3; address < 3 + kFloodAddresses; ++address) {
      bare.push_back(std::make_unique<RawPeer>());
      ASSERT_TRUE(bare.back()->Connect(port_, "127.0.0." + std::to_string(address)));
    }
  }
  RawPeer player;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(player.Connect(port_, "127.0.0.1"));
  ASSERT_TRUE(player.Upgrade(port_, Target(100))) << "a full server refused the player";
  ASSERT_TRUE(WaitUntil([&] { return recorder_.Opens().size() == kPerAddress + 1; }));
  std::cout << "[full server] the player served in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << " s" << std::endl;
  RawPeer over_address;
  ASSERT_TRUE(over_address.Connect(port_, "127.0.0.2"));
  EXPECT_TRUE(over_address.WaitCut());
  // The line follows the close.
  EXPECT_TRUE(WaitUntil([&] {
    return log.Of("websocket server: connection from 127.0.0.2 refused: 32 connections from that address, "
                  "the bound is 32") == 1;
  }));

  // The server took the player after every bare connection before it: what
  // it cut to make room is cut by now.
  std::size_t held = 0;
  for (const auto& peer : bare) held += peer->IsCut() ? 0 : 1;
  EXPECT_LE(held, kInAll - kPerAddress - 1);
  EXPECT_GE(log.Of("connections in all, the bound; a connection from 127.0.0."), 1u);
  for (std::size_t i = 0; i < kPerAddress; ++i) {
    EXPECT_FALSE(seated[i]->IsCut()) << "seated player " << i + 1;
    EXPECT_TRUE(server().send(static_cast<std::int64_t>(i + 1), "still served", false));
  }
  EXPECT_EQ(recorder_.CloseCount(), 0u);
}

// A peer that stops reading while the server's frames for it pile up, be
// they its own pings' replies or the server's messages, is closed with 1008
// once its link would hold more than its bound; the server logs the figures.
TEST_F(WebsocketServerTest, APeerThatStopsReadingIsClosedOnceItsLinkHoldsTooMuch) {
  ASSERT_TRUE(server().start());
  struct Case {
    const char* name;
    bool server_sends;  // else the peer pings
  };
  const Case cases[] = {{"websocket pings", false}, {"the server's messages", true}};
  std::int64_t sid = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port_, "127.0.0.1", 4096));
    ASSERT_TRUE(peer.Upgrade(port_, Target(++sid)));
    ASSERT_TRUE(WaitUntil([&] { return recorder_.Opens().size() == static_cast<std::size_t>(sid - 60); }));
    // Far more than the bound and the sockets' buffers together, so that
    // the loop ends only by the close.
    if (c.server_sends) {
      const std::string message(65536, 'm');
      int sent = 0;
      while (sent < 1000 && server().send(sid, message, true)) ++sent;
      EXPECT_LT(sent, 1000);
    } else {
      const std::string pings = [] {
        std::string batch;
        for (int i = 0; i < 256; ++i) batch += LargestPing();
        return batch;
      }();
      int sent = 0;
      while (sent < 2000 && peer.Send(pings)) ++sent;
      EXPECT_LT(sent, 2000);
    }
    // The close frame waits behind what the peer does not read: the close
    // handshake's limit cuts the link.
    EXPECT_TRUE(peer.WaitCut());
    EXPECT_TRUE(CloseReported(recorder_, sid));
    const std::string line = "send queue overrun by the link of session " + std::to_string(sid) + ": ";
    const auto lines = zeb_test::RuntimeLogLinesWith(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.back().find(" bytes held for sending, "), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("; bound 4194304 bytes a link; the link is closed with 1008"), std::string::npos)
        << lines.back();
    EXPECT_FALSE(server().send(sid, "gone", false));
    // The overrun line is paced: the next case's comes a second later.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
}

// A link whose peer never answers the close, and a connection that never
// began its handshake, hold the stop up for about a second at most.
TEST_F(WebsocketServerTest, StopCutsAStuckLinkAndAnUnfinishedHandshakeWithinAboutASecond) {
  ASSERT_TRUE(server().start());
  RawPeer stuck;
  ASSERT_TRUE(stuck.Connect(port_, "127.0.0.1"));
  ASSERT_TRUE(stuck.Upgrade(port_, Target(21)));
  ASSERT_TRUE(WaitUntil([&] { return recorder_.Opens().size() == 1; }));
  RawPeer bare;
  ASSERT_TRUE(bare.Connect(port_, "127.0.0.2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // taken, its handshake awaited

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(server().stop());
  const auto took = std::chrono::steady_clock::now() - begin;
  // The library's own limit on either is 5 s.
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_TRUE(stuck.WaitCut());
  EXPECT_TRUE(bare.WaitCut());
}

TEST_F(WebsocketServerTest, StopAcceptingRefusesNewConnectionsAndServesTheOpenOnes) {
  ASSERT_TRUE(server().start());
  WebsocketTestClient open;
  ConnectAccepted(open, 31);
  server().stop_accepting();
  EXPECT_TRUE(WaitUntil([&] {
    RawPeer late;
    return !late.Connect(port_, "127.0.0.1");
  }));
  EXPECT_TRUE(server().send(31, "still served", false));
  ASSERT_TRUE(open.WaitMessages(1));
  EXPECT_TRUE(server().stop());
  const auto seen = open.WaitClosed();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->reason, kStoppingReason);

  ASSERT_TRUE(server().start());  // a later start takes connections again
  WebsocketTestClient again;
  ConnectAccepted(again, 32);
}

// Out of descriptors, the accept loop pauses between its tries instead of
// spinning, and takes the waiting connections once descriptors are back.
TEST_F(WebsocketServerTest, AcceptPausesWhileTheProcessIsOutOfDescriptors) {
  // The undefined-behaviour sanitizer needs a pipe to check a call's dynamic
  // type it has not met before, and takes a refused pipe for a fault.
  if (zeb_test::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer itself needs descriptors here";
  ASSERT_TRUE(server().start());
  constexpr int kWaiting = 4;
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The peers' sockets exist before the limit drops to the lowest free
  // descriptor: from then on, the server's accept has none to take.
  std::vector<int> sockets;
  for (int i = 0; i < kWaiting; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const int fd : sockets) ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const auto window = std::chrono::steady_clock::now() - window_start;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

  const auto seconds = [](const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double busy = seconds(after) - seconds(before);
  EXPECT_LT(busy, 0.5 * std::chrono::duration<double>(window).count()) << "the accept loop spins";
  EXPECT_FALSE(zeb_test::RuntimeLogLinesWith("websocket server: cannot accept a connection: Too many open files; "
                                             "accepting again in 100 ms")
                   .empty());
  // The waiting connections are taken now: each one's handshake is answered.
  for (const int fd : sockets) {
    const std::string request = "GET " + Target(40) + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  EXPECT_TRUE(WaitUntil([&] { return recorder_.Opens().size() >= kWaiting; }));
  for (const int fd : sockets) ::close(fd);
}

}  // namespace
