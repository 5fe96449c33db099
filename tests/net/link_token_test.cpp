// Fetching the indexer link token from a token-service stand-in that checks
// the x-token's signature, form and expiry, over every reply case.
#include <gtest/gtest.h>

#include <string>

#include "common/LogMessage.h"
#include "main/GSInitSettings.h"
#include "net/IndexerLinkToken.h"
#include "net/http_client_curl.h"
#include "support/net_test_support.h"
#include "support/reserved_port.h"

namespace {

using namespace Zephorama::GAMESERVER;
using namespace zeb_net_test;

constexpr auto kQuiet = http_client_curl::Trace::kQuiet;
constexpr auto kVerify = http_client_curl::PeerCheck::kVerify;
constexpr char kKeyId[] = "container-key-7";
constexpr char kSecret[] = "s3cr3t-access-key";
constexpr std::int64_t kContainer = 4200000001LL;
constexpr char kPlainWarning[] = "Indexer: the refresh URL uses plain http";

IndexerParams Params(const std::string& refresh_url) {
  IndexerParams params;
  params.refresh_url = refresh_url;
  params.access_key_id = kKeyId;
  params.secret_access_key = kSecret;
  return params;
}

std::string StandInScript(const std::string& reply, int status = 200) {
  return R"({"check": "xtoken", "secret": ")" + std::string(kSecret) + R"(", "key_id": ")" +
         kKeyId + R"(", "cid": )" + std::to_string(kContainer) + R"(, "status": )" +
         std::to_string(status) + R"(, "body": )" + reply + "}";
}

// One reply and what the link must make of it. An empty expected string means that the reply is
// rejected, and an empty error_line leaves the log unchecked for that case.
struct ReplyCase {
  const char* what;
  std::string reply_json;  // the body, as a JSON string literal
  int status;
  std::string expected;
  std::string error_line;  // empty: no failure line expected
};

// One server and one link serve all the cases, so the requests and log lines pile up and are
// checked together after the loop. As many requests as cases means that each refresh asked the
// service once, with no retry after a failure and no reuse of an earlier token.
TEST(LinkTokenTest, EveryReplyCaseWithoutLeakingTokensOrData) {
  LoopbackServer server;
  const http_client_curl http(2000, 5000, kQuiet, kVerify, "");
  const IndexerLinkToken link(Params(server.Url("/refresh")), kContainer, http);
  const zeb_test::RuntimeLogDelta own_lines;
  const ReplyCase cases[] = {
      {"success", R"("{\"code\":0,\"msg\":\"ok-1\",\"data\":\"LINK-TOKEN-1\"}")", 200,
       "LINK-TOKEN-1", ""},
      {"missing code counts as 0", R"("{\"msg\":\"ok-2\",\"data\":\"LINK-TOKEN-2\"}")", 200,
       "LINK-TOKEN-2", ""},
      {"non-zero code", R"("{\"code\":5,\"msg\":\"denied-3\",\"data\":\"LINK-TOKEN-3\"}")", 200, "",
       "Indexer: refresh link token failed! denied-3"},
      {"not JSON", R"("<html>LINK-TOKEN-4 is not json")", 200, "", ""},
      {"code not an integer", R"("{\"code\":\"0\",\"msg\":\"text-5\",\"data\":\"LINK-TOKEN-5\"}")",
       200, "", "Indexer: refresh link token failed! text-5"},
      {"no data", R"("{\"code\":0,\"msg\":\"ok-6\"}")", 200, "", ""},
      {"data not a string", R"("{\"code\":0,\"data\":76543210}")", 200, "", ""},
      {"not an object", R"("[\"LINK-TOKEN-8\"]")", 200, "", ""},
      {"empty reply", R"("")", 500, "", ""},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    server.Script(StandInScript(c.reply_json, c.status));
    EXPECT_EQ(link.RefreshLinkToken(), c.expected);
    const std::string log = zeb_test::RuntimeLogNow();
    if (!c.error_line.empty()) {
      // The log still holds the lines of earlier cases; the differing texts, such as denied-3 and
      // text-5, keep one case from passing on another's line.
      EXPECT_NE(log.find(c.error_line), std::string::npos);
    }
  }
  const std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  const std::string log = zeb_test::RuntimeLogNow();
  EXPECT_EQ(own_lines.Of("Indexer: get x-linkToken respose = "), std::size(cases));
  // The reply is logged without its data field: the first case sends code, msg and data, and the
  // line shows code and msg.
  EXPECT_NE(log.find(R"(respose = {"code":0,"msg":"ok-1"})"), std::string::npos);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.verdict, "ok");
    const std::string token = request.Header("x-token").value_or("?");
    EXPECT_EQ(log.find(token), std::string::npos);
    // The part after the last dot of a JWT is its signature: "a.b.c" gives "c". Searching for it
    // separately also catches a log line that holds just a piece of the token.
    EXPECT_EQ(log.find(token.substr(token.rfind('.') + 1)), std::string::npos);
  }
  for (const char* secret : {"LINK-TOKEN-1", "LINK-TOKEN-2", "LINK-TOKEN-3", "LINK-TOKEN-5",
                             "76543210", kSecret, kKeyId}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Nothing is expected to answer on the reserved port, so the request fails at the connection. The
// caller sees the same empty string as for a rejected reply.
TEST(LinkTokenTest, NoServiceGivesAnEmptyToken) {
  const http_client_curl http(500, 1000, kQuiet, kVerify, "");
  const IndexerLinkToken link(
      Params("http://127.0.0.1:" + std::to_string(zeb_test::ReservedLoopbackPort()) + "/refresh"), kContainer, http);
  EXPECT_EQ(link.RefreshLinkToken(), "");
}

TEST(LinkTokenTest, CreateXTokenSignsTheSettingsWithTheInjectedMoment) {
  const http_client_curl http(500, 1000, kQuiet, kVerify, "");
  // The last argument replaces the clock with a fixed moment, which makes the token reproducible
  // and comparable with a directly built one. The refresh URL is not contacted, since the test
  // calls CreateXToken() alone.
  const IndexerLinkToken link(Params("https://tokens.invalid/refresh"), -1, http, [] {
    return SigningMoment{1700000000, 1234};
  });
  const std::string token = link.CreateXToken();
  EXPECT_EQ(token,
            MakeJwtHS256(XTokenClaims{kKeyId, kSecret, -1}, SigningMoment{1700000000, 1234}));
  const std::string log = zeb_test::RuntimeLogNow();
  EXPECT_NE(log.find("Indexer: create x-token:"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(LinkTokenTest, PlainHttpWarnsOnceAndHttpsDoesNot) {
  // Counted before the link exists, because other tests in the same process may have logged this
  // warning already; the checks below look at the increase.
  const std::size_t before = zeb_test::CountOccurrences(zeb_test::RuntimeLogNow(), kPlainWarning);
  LoopbackServer plain;
  plain.Script(StandInScript(R"("{\"code\":0,\"data\":\"LT-PLAIN\"}")"));
  const http_client_curl plain_http(2000, 5000, kQuiet, kVerify, "");
  const IndexerLinkToken plain_link(Params(plain.Url("/refresh")), kContainer, plain_http);
  EXPECT_EQ(plain_link.RefreshLinkToken(), "LT-PLAIN");
  // The second refresh must succeed as well but add no second warning.
  EXPECT_EQ(plain_link.RefreshLinkToken(), "LT-PLAIN");
  EXPECT_EQ(zeb_test::CountOccurrences(zeb_test::RuntimeLogNow(), kPlainWarning), before + 1);

  LoopbackServer secure(Transport::kTlsSignedByCa);
  secure.Script(StandInScript(R"("{\"code\":0,\"data\":\"LT-TLS\"}")"));
  // With the peer check on, the client needs the test CA to accept this server's certificate, and
  // the URL names localhost instead of an address.
  const http_client_curl tls_http(2000, 5000, kQuiet, kVerify, Certs().ca);
  const IndexerLinkToken tls_link(Params(secure.Url("/refresh", "localhost")), kContainer,
                                  tls_http);
  EXPECT_EQ(tls_link.RefreshLinkToken(), "LT-TLS");
  EXPECT_EQ(secure.OnlyRequest().verdict, "ok");
  EXPECT_EQ(zeb_test::CountOccurrences(zeb_test::RuntimeLogNow(), kPlainWarning), before + 1);
}

// The scheme is matched without regard to case and needs both slashes, so "http:/a" does not
// count, and neither does an empty URL.
TEST(LinkTokenTest, PlainHttpUrlRecognition) {
  EXPECT_TRUE(IsPlainHttpUrl("http://a"));
  EXPECT_TRUE(IsPlainHttpUrl("HTTP://a"));
  EXPECT_FALSE(IsPlainHttpUrl("https://a"));
  EXPECT_FALSE(IsPlainHttpUrl("http:/a"));
  EXPECT_FALSE(IsPlainHttpUrl(""));
}

}  // namespace
