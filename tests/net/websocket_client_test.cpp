// The websocket client against the indexer stand-in on loopback: scheme
// choice, sending, the close and fail texts and server verification by the
// test CA.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "indexer_standin_peer.h"
#include "net/websocket_client.h"
#include "support/net_test_support.h"
#include "support/wait_until.h"

namespace {

using namespace Zephorama::GAMESERVER;
using namespace zeb_net_test;
using zeb_test::WaitUntil;

// What the callbacks saw, readable from the test thread.
class Seen {
 public:
  ws_client_callbacks Callbacks() {
    return {[this](const std::string& payload) { Add(messages_, payload); },
            [this] { Add(opens_, "open"); },
            [this](const std::string& text) { Add(closes_, text); },
            [this](const std::string& text) { Add(fails_, text); },
            {}};
  }
  std::vector<std::string> opens() const { return Copy(opens_); }
  std::vector<std::string> closes() const { return Copy(closes_); }
  std::vector<std::string> fails() const { return Copy(fails_); }

 private:
  void Add(std::vector<std::string>& list, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(text);
  }
  std::vector<std::string> Copy(const std::vector<std::string>& list) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> messages_, opens_, closes_, fails_;
};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(WebsocketClientTest, SchemeTableChoosesTlsOrPlainAndRefusesOthers) {
  IndexerStandIn plain;
  IndexerStandIn tls(WithCert(StandInCert::kSignedByCa));
  struct Case {
    std::string url;
    bool connects;
  };
  const Case cases[] = {
      {tls.Url("WSS"), true},          // capitals select TLS
      {tls.Url("wss", "localhost"), true},
      {plain.Url("Ws"), true},         // mixed case selects plain
      {plain.Url("http"), false},
      {plain.Url("tcp"), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Seen seen;
    websocket_client client(Certs().ca);
    client.set_message_callback(seen.Callbacks());
    std::optional<StreamCapture> out;
    if (!c.connects) out.emplace(1);
    const bool connected = client.connect(c.url);
    const std::string output = out ? out->Finish() : std::string();
    EXPECT_EQ(connected, c.connects);
    if (c.connects) {
      EXPECT_TRUE(WaitUntil([&] { return client.is_connected(); }));
      EXPECT_TRUE(seen.fails().empty());
      EXPECT_TRUE(client.close());
      EXPECT_FALSE(client.is_connected());
    } else {
      EXPECT_NE(output.find("invalid url"), std::string::npos);
      EXPECT_TRUE(client.close());  // no thread to join
    }
  }
  // The stand-ins write an open down once their side of it has run, which
  // may come after the client has seen the handshake's answer.
  EXPECT_TRUE(WaitUntil([&] { return tls.OpenTokens().size() == 2 && plain.OpenTokens().size() == 1; }));
}

TEST(WebsocketClientTest, SendBeforeOpenFailsAndSendsNothingAfterOpenArrives) {
  IndexerStandIn stand_in;
  websocket_client client;
  std::string error;
  EXPECT_FALSE(client.send("early", true, error));
  EXPECT_EQ(error, "not connected");

  Seen seen;
  client.set_message_callback(seen.Callbacks());
  ASSERT_TRUE(client.connect(stand_in.Url()));
  ASSERT_TRUE(WaitUntil([&] { return client.is_connected(); }));
  EXPECT_TRUE(client.send(std::string("\x01\x00\x02", 3), true, error));
  ASSERT_TRUE(WaitUntil([&] { return stand_in.Frames().size() == 1; }));
  EXPECT_EQ(stand_in.Frames()[0], std::string("\x01\x00\x02", 3));
  EXPECT_EQ(seen.opens().size(), 1u);
}

TEST(WebsocketClientTest, ServerCloseCodeReachesTheCloseCallbackOnce) {
  IndexerStandIn stand_in(ClosingOnOpen(4001));
  Seen seen;
  websocket_client client;
  client.set_message_callback(seen.Callbacks());
  ASSERT_TRUE(client.connect(stand_in.Url()));
  ASSERT_TRUE(WaitUntil([&] { return !seen.closes().empty(); }));
  const std::string text = seen.closes()[0];
  EXPECT_TRUE(StartsWith(text, "websocket close, connection state:")) << text;
  EXPECT_NE(text.find(" ,remote code:4001 ,remote reason:stand-in closes"), std::string::npos) << text;
  EXPECT_EQ(seen.closes().size(), 1u);
  EXPECT_TRUE(seen.fails().empty());
  EXPECT_FALSE(client.is_connected());
}

TEST(WebsocketClientTest, UntrustedOrWronglyNamedServersFailTheHandshake) {
  IndexerStandIn other_host(WithCert(StandInCert::kOtherHost));
  IndexerStandIn signed_by_ca(WithCert(StandInCert::kSignedByCa));
  struct Case {
    const char* what;
    std::string url;
    std::string ca_file;
  };
  const Case cases[] = {
      {"certificate for another host", other_host.Url("wss"), Certs().ca},
      {"issuer not trusted (system store only)", signed_by_ca.Url("wss"), ""},
  };
  // The library's own error lines go to the runtime log, never to the
  // console beside the link's own line.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    websocket_client client(c.ca_file);
    client.set_message_callback(seen.Callbacks());
    ASSERT_TRUE(client.connect(c.url));
    ASSERT_TRUE(WaitUntil([&] { return !seen.fails().empty(); }));
    EXPECT_TRUE(StartsWith(seen.fails()[0], "Fail Info, connection state:")) << seen.fails()[0];
    EXPECT_TRUE(seen.opens().empty());
    EXPECT_TRUE(client.close());
  }
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(console.find("[error]"), std::string::npos) << console;
  EXPECT_TRUE(other_host.OpenTokens().empty());
  EXPECT_TRUE(signed_by_ca.OpenTokens().empty());
}

TEST(WebsocketClientTest, ReconnectFromTheFailCallbackReachesTheServer) {
  IndexerStandIn stand_in;
  IndexerStandIn refusing(ExpectingToken("another"));  // fails the first handshake with 401
  Seen seen;
  websocket_client client;
  ws_client_callbacks callbacks = seen.Callbacks();
  const std::string good_url = stand_in.Url();
  auto record_fail = callbacks.on_fail;
  callbacks.on_fail = [&](const std::string& text) {
    record_fail(text);
    client.reconnect(good_url);
  };
  client.set_message_callback(callbacks);
  ASSERT_TRUE(client.connect(refusing.Url() + "?x-linkToken=mine"));
  // The stand-in records the open after its handshake answer, so the client
  // may see the link up before the record is written.
  ASSERT_TRUE(WaitUntil([&] { return client.is_connected() && !stand_in.OpenTokens().empty(); }));
  EXPECT_EQ(seen.fails().size(), 1u);
  // The stand-in writes the open down after the client has seen it.
  EXPECT_TRUE(WaitUntil([&] { return stand_in.OpenTokens().size() == 1; }));
  EXPECT_EQ(refusing.RefusedTokens(), std::vector<std::string>{"mine"});
}

}  // namespace
