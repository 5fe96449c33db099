// The keep-alive announce against a real loopback HTTP peer.
#include <gtest/gtest.h>

#include <string>

#include "GS_CLIENT.pb.h"
#include "clientbusiness/rtc_fixture.h"
#include "support/net_test_support.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using zeb_session_test::RtcSession;
using zeb_test::WaitUntil;

// Leads the log lines compared below; the full text has to match.
constexpr const char* kTag = "[ClientBusinessHandler::UDSKeepAliveThread] ";

struct KeepAliveSession {
  explicit KeepAliveSession(const std::string& url)
      : session(zg::SystemClock::instance(), [&url](zg::ClientBusinessSettings& settings) {
          settings.uds_keep_alive.keep_alive_link.url = url;
          settings.uds_keep_alive.keep_alive_link.second = 3000;
        }) {
    NUX::PROTOCOLS::ClientOnline online;
    // Unescaped, this value would add a second gameid to the query, and the token's characters
    // would cut or alter it.
    online.set_device_uuid("dev 1&gameid=0");
    online.set_login_token("SeCrEt+login/=&?#");
    online.set_game_id(9);
    session.handler->SetOnlineInfo(online);
  }
  RtcSession session;
};

TEST(RtcKeepAlive, AnnounceEscapesItsValuesAndKeepsTheLoginTokenOutOfTheLog) {
  zeb_net_test::LoopbackServer peer;
  // The script is JSON itself, and its body member is the text sent as the HTTP body, hence the
  // doubled escaping.
  peer.Script(R"({"status": 200, "body": "{\"ret\": \"0\"}"})");
  KeepAliveSession keep_alive(peer.Url("/alive?"));
  zeb_test::RuntimeLogDelta log;
  keep_alive.session.handler->StartUDSKeepAlive();

  // The reply is logged last, so once this line is there the request and its own log line can be
  // checked without waiting.
  ASSERT_TRUE(WaitUntil([&] { return log.Of(std::string(kTag) + "Response is {\"ret\": \"0\"}") == 1; }));
  // The gsid is the container id 77 from the fixture's settings; saveid is -1 as the test sets
  // none.
  EXPECT_EQ(peer.OnlyRequest().path,
            "/alive?deviceid=dev%201%26gameid%3D0&logintoken=SeCrEt%2Blogin%2F%3D%26%3F%23&gameid=9&saveid=-1&gsid=77");
  EXPECT_EQ(log.Of(std::string(kTag) + "Request is " + peer.Url("/alive?") +
                   "deviceid=dev%201%26gameid%3D0&logintoken=&gameid=9&saveid=-1&gsid=77"),
            1u);
  // This piece has no character that escaping changes, so it finds the token in plain and in
  // escaped form.
  EXPECT_EQ(log.Of("SeCrEt"), 0u);
}

TEST(RtcKeepAlive, RepliesAndFailuresAreLogged) {
  zeb_net_test::LoopbackServer peer;
  // The first three rows differ in the body alone: a ret that reports failure, JSON without ret,
  // and no JSON. The last goes to a reserved port instead of the peer, so its script is never
  // served.
  struct Case {
    const char* script;
    std::string url;
    std::string line;
  } cases[] = {
      {R"({"body": "{\"ret\": \"-3\", \"msg\": \"x\"}"})", peer.Url("/alive?"), "UDSKeepAlive failed, result:-3"},
      {R"({"body": "{\"msg\": \"x\"}"})", peer.Url("/alive?"),
       std::string(kTag) + "Parse result as json failed. no ret. response:{\"msg\": \"x\"}"},
      {R"({"body": "not json"})", peer.Url("/alive?"),
       std::string(kTag) + "Parse result as json failed. response:not json"},
      {"{}", "http://127.0.0.1:" + std::to_string(zeb_test::ReservedLoopbackPort()) + "/alive?",
       std::string(kTag) + "Announce failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    peer.Script(c.script);
    KeepAliveSession keep_alive(c.url);
    // Started before the announce, so its line cannot be missed.
    zeb_test::RuntimeLogDelta log;
    keep_alive.session.handler->StartUDSKeepAlive();
    EXPECT_TRUE(WaitUntil([&] { return log.Of(c.line) == 1; }));
  }
}

}  // namespace
