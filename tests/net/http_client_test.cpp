// The HTTP client against a real loopback server: request forms, time-outs,
// TLS verification and the verbose trace.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "net/http_client_curl.h"
#include "support/net_test_support.h"
#include "support/reserved_port.h"

namespace {

using Zephorama::GAMESERVER::http_client_curl;
using namespace zeb_net_test;

constexpr std::int32_t kConnectMs = 2000;
constexpr std::int32_t kTimeoutMs = 5000;

using Trace = http_client_curl::Trace;
using PeerCheck = http_client_curl::PeerCheck;

// For tests without TLS needs: no CA is named and only the trace can be chosen.
http_client_curl PlainClient(Trace trace = Trace::kQuiet) {
  return http_client_curl(kConnectMs, kTimeoutMs, trace, PeerCheck::kLibraryDefaults, "");
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing part
// yields npos, the largest position, so the order checks that follow may fail too.
std::size_t Position(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << "missing: " << part;
  return at;
}

// One row per request method: `send` makes the call and returns the curl result, and `check`
// examines what the server recorded. A new method needs only a new row in kKinds.
struct RequestKind {
  const char* name;
  std::function<std::int32_t(const http_client_curl&, const std::string& url, std::string&)> send;
  std::function<void(const RecordedRequest&)> check;
};

class RequestKindsTest : public ::testing::TestWithParam<RequestKind> {
 protected:
  // One server serves all rows, so its recorded requests may pile up from one test to the next.
  static void SetUpTestSuite() { server_ = new LoopbackServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static LoopbackServer* server_;
};
LoopbackServer* RequestKindsTest::server_ = nullptr;

// The space and the ampersand would change under URL encoding, so finding them as they are in the
// body shows that multipart values are sent raw. Calls pass the number of entries separately.
const http_client_curl::Field kFields[] = {{"gameid", "42"}, {"note", "a b&c"}};

// `upload_part`: the upload part expected before the fields, if any.
void ExpectMultipart(const RecordedRequest& request,
                     const std::optional<std::string>& upload_part) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0),
            0u);
  // libcurl can add "Expect: 100-continue" to larger posts and then wait for the server's answer
  // before sending the body; the client must not send that header.
  EXPECT_FALSE(request.Header("Expect").has_value());
  const std::string& body = request.body;
  // Parts arrive in order: the upload, the fields, then submit.
  std::size_t upload = 0;
  if (upload_part) {
    upload = Position(body, *upload_part);
  } else {
    EXPECT_EQ(body.find("name=\"upload\""), std::string::npos);
  }
  // The blank line and the closing line break are part of the searched text, so the value must
  // follow the part's headers directly and match in full.
  const std::size_t gameid = Position(body, "name=\"gameid\"\r\n\r\n42\r\n");
  const std::size_t note = Position(body, "name=\"note\"\r\n\r\na b&c\r\n");
  const std::size_t submit = Position(body, "name=\"submit\"\r\n\r\nSubmit\r\n");
  // Without an expected upload the position stays 0 and this holds trivially; otherwise the file
  // must come before the fields.
  EXPECT_LE(upload, gameid);
  EXPECT_LT(gameid, note);
  EXPECT_LT(note, submit);
}

const RequestKind kKinds[] = {
    {"get",
     [](const http_client_curl& c, const std::string& url, std::string& out) {
       return c.get(url + "?a=1", out);
     },
     [](const RecordedRequest& r) {
       EXPECT_EQ(r.method, "GET");
       EXPECT_EQ(r.path, "/kind?a=1");
       EXPECT_TRUE(r.body.empty());
     }},
    {"get_with_headers",
     [](const http_client_curl& c, const std::string& url, std::string& out) {
       return c.get_with_headers(url, {{"x-one", "1"}, {"x-two", "two words"}}, out);
     },
     [](const RecordedRequest& r) {
       EXPECT_EQ(r.method, "GET");
       EXPECT_EQ(r.Header("x-one"), "1");
       EXPECT_EQ(r.Header("x-two"), "two words");
     }},
    {"upload_image",
     [](const http_client_curl& c, const std::string& url, std::string& out) {
       // Contains a zero byte, so an upload that measured the data as a C string would lose
       // everything after the third byte.
       static const unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF, 0x00, 0x01, 0xFF, 0xD9};
       return c.upload_image(url, kFields, 2, kJpeg, sizeof(kJpeg), out);
     },
     [](const RecordedRequest& r) {
       // The zero byte is added as a separate string, because a literal converted to std::string
       // would end there.
       ExpectMultipart(r,
                       "name=\"upload\"; filename=\"upload\"\r\nContent-Type: image/jpeg\r\n\r\n"
                       "\xFF\xD8\xFF" +
                           std::string(1, '\0') + "\x01\xFF\xD9\r\n");
       EXPECT_EQ(r.Header("Accept"), "image/jpeg, */*;q=0.01");
     }},
    {"post_file",
     [](const http_client_curl& c, const std::string& url, std::string& out) {
       static TempFolder dir;
       const std::string path = dir.File("evidence.bin");
       WriteFile(path, "file-bytes\n");
       return c.post_file(url, kFields, 2, path, out, 64);
     },
     [](const RecordedRequest& r) {
       // The file's own newline is kept, followed by the line break that ends the part.
       ExpectMultipart(r, "\r\n\r\nfile-bytes\n\r\n");
       // The file name sent begins with a slash, so the path is passed on rather than just its
       // last component.
       EXPECT_NE(r.body.find("name=\"upload\"; filename=\"/"), std::string::npos);
       EXPECT_NE(r.body.find("evidence.bin\""), std::string::npos);
       EXPECT_EQ(r.Header("Accept"), "*/*;q=0.01");
     }},
    {"post_json",
     [](const http_client_curl& c, const std::string& url, std::string& out) {
       return c.post_json(url, "{}", out);
     },
     [](const RecordedRequest& r) {
       EXPECT_EQ(r.method, "POST");
       EXPECT_EQ(r.Header("Content-Type"), "application/json");
       EXPECT_EQ(r.Header("Content-Length"), "2");
       EXPECT_EQ(r.body, "{}");
     }},
};

// The reply must be scripted before the request is sent. Because the server is shared, the last
// recorded request is the one that belongs to this row.
TEST_P(RequestKindsTest, SendsItsFormAndCollectsTheReply) {
  server_->Script(R"({"status": 200, "body": "reply-text"})");
  std::string response;
  const http_client_curl client = PlainClient();
  ASSERT_EQ(GetParam().send(client, server_->Url("/kind"), response), CURLE_OK);
  EXPECT_EQ(response, "reply-text");
  const std::vector<RecordedRequest> requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  GetParam().check(requests.back());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RequestKindsTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClientTest, UploadImageWithoutImageStillSendsFieldsAndSubmit) {
  LoopbackServer server;
  std::string response;
  // A null image of size 0 drops the upload part altogether instead of sending an empty one.
  ASSERT_EQ(PlainClient().upload_image(server.Url("/u"), kFields, 2, nullptr, 0, response),
            CURLE_OK);
  ExpectMultipart(server.OnlyRequest(), std::nullopt);
}

TEST(HttpClientTest, PostFileOfAMissingFileSendsNothing) {
  LoopbackServer server;
  std::string response;
  // The failure shows up as a read error before any request reaches the server. Null fields go
  // with a count of 0.
  EXPECT_EQ(PlainClient().post_file(server.Url("/f"), nullptr, 0,
                                    std::string("/nonexistent/zeb-file"), response, 0),
            CURLE_READ_ERROR);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientTest, ErrorStatusIsNotATransferFailure) {
  LoopbackServer server;
  server.Script(R"({"status": 500, "body": "broken"})");
  std::string response;
  // The result describes only the transfer, so a 500 reply counts as delivered and its body is
  // still handed over. A caller cannot learn the HTTP status from this value.
  EXPECT_EQ(PlainClient().get(server.Url("/x"), response), CURLE_OK);
  EXPECT_EQ(response, "broken");
}

TEST(HttpClientTest, ClosedPortIsAConnectFailure) {
  std::string response;
  EXPECT_EQ(PlainClient().get("http://127.0.0.1:" + std::to_string(zeb_test::ReservedLoopbackPort()) + "/", response),
            CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(response.empty());
}

TEST(HttpClientTest, StalledServerEndsAtTheTimeOut) {
  LoopbackServer server;
  server.Script(R"({"stall_ms": 60000})");
  // Allows 300 ms against a stall of 60 s. The 30 s bound checked below leaves room for a slow
  // machine and still proves that the client did not wait for the reply.
  const http_client_curl client(kConnectMs, 300, Trace::kQuiet, PeerCheck::kLibraryDefaults, "");
  std::string response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.get(server.Url("/slow"), response), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // far below the stall
}

TEST(HttpClientTest, EscapeEncodesAllButUnreservedBytes) {
  std::string escaped = "unchanged";
  PlainClient().escape("a b/c?d=é~-._", escaped);
  // The old content is replaced, not appended to. Encoding goes byte by byte, so é, two bytes in
  // UTF-8, becomes %C3%A9, while the tilde, hyphen, dot and underscore stay.
  EXPECT_EQ(escaped, "a%20b%2Fc%3Fd%3D%C3%A9~-._");
}

// Verification stays on whatever the flag says; only a trusted CA lets it pass.
TEST(HttpClientTlsTest, VerificationRefusesUntrustedServersAndPassesWithTheCa) {
  LoopbackServer self_signed(Transport::kTlsSelfSigned);
  LoopbackServer signed_by_ca(Transport::kTlsSignedByCa);
  // Each row pairs a server with a trust setting. The two CA-signed rows differ only in the CA
  // given, so the CA alone decides between refusal and success.
  struct Case {
    const char* what;
    // A reference, so several rows can use the same running server.
    const LoopbackServer& server;
    PeerCheck check;
    std::string ca;
    bool passes;
  } cases[] = {
      {"self-signed, system store", self_signed, PeerCheck::kVerify, "", false},
      {"self-signed, verify flag off", self_signed, PeerCheck::kLibraryDefaults, "", false},
      {"self-signed, test CA", self_signed, PeerCheck::kVerify, Certs().ca, false},
      {"CA-signed, system store", signed_by_ca, PeerCheck::kVerify, "", false},
      {"CA-signed, test CA", signed_by_ca, PeerCheck::kVerify, Certs().ca, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.server.Script(R"({"body": "secure"})");
    const http_client_curl client(kConnectMs, kTimeoutMs, Trace::kQuiet, c.check, c.ca);
    std::string response;
    // The request names localhost so that the host name fits the certificate in the passing row; a
    // refusal elsewhere then points to trust rather than to the name.
    const std::int32_t result = client.get(c.server.Url("/tls", "localhost"), response);
    if (c.passes) {
      EXPECT_EQ(result, CURLE_OK);
      EXPECT_EQ(response, "secure");
    } else {
      EXPECT_EQ(result, CURLE_PEER_FAILED_VERIFICATION);
    }
  }
}

// Server certificate and CA are those of the passing case above; only the requested host differs,
// so the refusal comes from the name check.
TEST(HttpClientTlsTest, HostNameMustMatchTheCertificate) {
  LoopbackServer server(Transport::kTlsSignedByCa);
  const http_client_curl client(kConnectMs, kTimeoutMs, Trace::kQuiet, PeerCheck::kVerify, Certs().ca);
  std::string response;
  // *.localhost reaches loopback, but the certificate does not name this host.
  EXPECT_EQ(client.get(server.Url("/tls", "other.localhost"), response),
            CURLE_PEER_FAILED_VERIFICATION);
}

TEST(HttpClientVerboseTest, TraceShowsHeadersButNoTokenValueOrBody) {
  LoopbackServer server;
  const http_client_curl client = PlainClient(Trace::kVerbose);
  // The capture must begin before the first request, and Finish has to be called before the trace
  // is examined.
  StreamCapture out(1);
  std::string response;
  ASSERT_EQ(client.get_with_headers(server.Url("/v"), {{"x-token", "tok.en.value"}}, response),
            CURLE_OK);
  ASSERT_EQ(client.post_json(server.Url("/v"), R"({"password":"pw-123"})", response), CURLE_OK);
  const std::string trace = out.Finish();
  EXPECT_NE(trace.find("[HEADER_OUT]GET /v HTTP/1.1"), std::string::npos);
  EXPECT_NE(trace.find("x-token:***"), std::string::npos);
  EXPECT_NE(trace.find("[HEADER_IN]HTTP/1.1 200"), std::string::npos);
  // {"password":"pw-123"} is 21 bytes long: the trace gives the size of a body in place of its
  // content.
  EXPECT_NE(trace.find("[DATA_OUT](21 bytes)"), std::string::npos);
  EXPECT_EQ(trace.find("tok.en.value"), std::string::npos);
  EXPECT_EQ(trace.find("pw-123"), std::string::npos);
  // The masking affects the trace alone: the server still received the real value. The first
  // recorded request is the one that carried the token.
  EXPECT_EQ(server.Requests().front().Header("x-token"), "tok.en.value");
}

}  // namespace
