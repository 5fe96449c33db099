#include "net/websocket_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/PlayTokenMatch.h"
#include "support/net_test_support.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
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

}  // namespace
