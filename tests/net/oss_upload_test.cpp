// The object-storage put against a storage stand-in that recomputes the
// request signature and checks host, key, length and body.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/LogMessage.h"
#include "net/CAOS.h"
#include "net/Crc64.h"
#include "net/OssRequest.h"
#include "support/net_test_support.h"
#include "support/reserved_port.h"

namespace {

using namespace Zephorama::GAMESERVER;
using namespace zeb_net_test;

constexpr char kKeyId[] = "oss-key-id-9";
constexpr char kSecret[] = "oss-secret-value";
// The spaces in the file name make the encoded URL path differ from the plain key, so a mix-up of
// the two shows.
constexpr char kKey[] = "gs/screenshot/4/4200/4200001/game start 1.jpg";
constexpr std::int32_t kTimeoutSeconds = 2;

// The extra text is pasted in just before the closing brace, so it must start with a comma, as in
// the crc and headers scripts below.
std::string StorageScript(int status, const std::string& extra = "") {
  return R"({"check": "oss", "bucket": ")" + std::string(kBucket) + R"(", "key_id": ")" + kKeyId +
         R"(", "secret": ")" + kSecret + R"(", "status": )" + std::to_string(status) + extra + "}";
}

// The values are given by position and must follow the field order of AosUploadParam.
AosUploadParam Param(const std::string& endpoint, const std::string& ca_file) {
  return AosUploadParam{endpoint, kKeyId, kSecret, kBucket, kKey, ca_file};
}

// The host decides the URL form under test: a name such as localhost gets the bucket in front of
// it, an address gets the bucket in the path.
std::string Endpoint(const LoopbackServer& server, const std::string& host = "localhost") {
  return server.Url("", host);
}

// One TLS server is shared by the whole suite, so its requests add up across tests. A test
// therefore sets its own script first and then looks at the last request or counts from the number
// it found at its start.
class OssUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LoopbackServer(Transport::kTlsSignedByCa); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static LoopbackServer* server_;
};
LoopbackServer* OssUploadTest::server_ = nullptr;

TEST_F(OssUploadTest, StatusDecidesTheResult) {
  // The space after each \xD8 ends the hex escape; a hex digit standing there would be read as
  // part of it.
  const std::string jpeg = "\xFF\xD8 picture bytes \xFF\xD9";
  const struct {
    int status;
    bool uploaded;
  } cases[] = {{200, true}, {204, true}, {302, false}, {403, false}, {500, false}};
  std::size_t seen = server_->Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The Location header is there for the 302 case: a redirect counts as a failed upload even
    // when it names a target.
    server_->Script(StorageScript(c.status, R"(, "headers": {"Location": "https://elsewhere/"})"));
    EXPECT_EQ(CAOS::UploadOSS(Param(Endpoint(*server_), Certs().ca), kTimeoutSeconds, jpeg),
              c.uploaded);
    const std::vector<RecordedRequest> requests = server_->Requests();
    // Exactly one more request than before shows that a refused upload, such as the 500 case, is
    // not sent again. It also has to hold before back() is used.
    ASSERT_EQ(requests.size(), seen + 1);
    seen = requests.size();
    const RecordedRequest& put = requests.back();
    EXPECT_EQ(put.verdict, "ok");
    EXPECT_EQ(put.key, kKey);
    EXPECT_EQ(put.body, jpeg);
    // The bucket becomes the first label of the host name, and the port is part of the header
    // because it is not the default one.
    EXPECT_EQ(put.Header("Host"),
              std::string(kBucket) + ".localhost:" + std::to_string(server_->port()));
    EXPECT_EQ(put.path, "/gs/screenshot/4/4200/4200001/game%20start%201.jpg");
    EXPECT_EQ(put.Header("Content-Type"), "image/jpeg");
  }
}

TEST_F(OssUploadTest, EmptyContentUploadsAZeroByteObject) {
  server_->Script(StorageScript(200));
  const std::size_t before = server_->Requests().size();
  EXPECT_TRUE(CAOS::UploadOSS(Param(Endpoint(*server_), Certs().ca), kTimeoutSeconds, ""));
  // With n requests recorded earlier, the new one has index n; at() throws if it did not arrive.
  const RecordedRequest put = server_->Requests().at(before);
  EXPECT_EQ(put.verdict, "ok");
  // The zero length has to be sent explicitly, not left out.
  EXPECT_EQ(put.Header("Content-Length"), "0");
  EXPECT_TRUE(put.body.empty());
}

TEST_F(OssUploadTest, ReplyCrcMustMatchTheContent) {
  const std::string content(70000, 'x');  // larger than one read of the body
  server_->Script(StorageScript(200, R"(, "crc": "right")"));
  EXPECT_TRUE(CAOS::UploadOSS(Param(Endpoint(*server_), Certs().ca), kTimeoutSeconds, content));
  server_->Script(StorageScript(200, R"(, "crc": "wrong")"));
  EXPECT_FALSE(CAOS::UploadOSS(Param(Endpoint(*server_), Certs().ca), kTimeoutSeconds, content));
  // The whole body arrived in the failing case too, so the failure comes from comparing the reply,
  // not from a broken transfer.
  EXPECT_EQ(server_->Requests().back().body.size(), content.size());
}

TEST_F(OssUploadTest, WrongSecretIsRefusedByTheService) {
  server_->Script(StorageScript(200));
  AosUploadParam param = Param(Endpoint(*server_), Certs().ca);
  param.access_key_secret = "not-the-secret";
  EXPECT_FALSE(CAOS::UploadOSS(param, kTimeoutSeconds, "data"));
  EXPECT_EQ(server_->Requests().back().verdict, "bad signature");
}

// An IP address cannot take a bucket label in front of it, so the bucket becomes the first part of
// the path. The object key that the service sees stays the same.
TEST_F(OssUploadTest, AddressEndpointUsesThePathForm) {
  server_->Script(StorageScript(200));
  EXPECT_TRUE(
      CAOS::UploadOSS(Param(Endpoint(*server_, "127.0.0.1"), Certs().ca), kTimeoutSeconds, "data"));
  const RecordedRequest put = server_->Requests().back();
  EXPECT_EQ(put.verdict, "ok");
  EXPECT_EQ(put.path,
            std::string("/") + kBucket + "/gs/screenshot/4/4200/4200001/game%20start%201.jpg");
  EXPECT_EQ(put.key, kKey);
}

TEST_F(OssUploadTest, VerificationStaysOnWithoutTheCa) {
  const std::size_t before = server_->Requests().size();
  EXPECT_FALSE(CAOS::UploadOSS(Param(Endpoint(*server_), ""), kTimeoutSeconds, "data"));
  // The handshake fails before any HTTP is sent, so the server has no new request to record.
  EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(OssUploadTest, DebuggerLineNamesTheObjectButNoCredentials) {
  server_->Script(StorageScript(200));
  // Descriptor 2 is standard error, where the upload writes its result line.
  StreamCapture err(2);
  const bool uploaded =
      CAOS::UploadOSS(Param(Endpoint(*server_), Certs().ca), kTimeoutSeconds, "data");
  const std::string lines = err.Finish();
  EXPECT_TRUE(uploaded);
  EXPECT_NE(lines.find("[CAOS::UploadOSS]:Upload " + Endpoint(*server_) + ":" + kBucket + ":" +
                       kKey + " succeeded\n"),
            std::string::npos);
  EXPECT_EQ(lines.find(kKeyId), std::string::npos);
  EXPECT_EQ(lines.find(kSecret), std::string::npos);
}

TEST(OssUploadPlainTest, ClosedPortFails) {
  StreamCapture err(2);
  EXPECT_FALSE(CAOS::UploadOSS(Param("https://localhost:" + std::to_string(zeb_test::ReservedLoopbackPort()), ""),
                               kTimeoutSeconds, "data"));
  EXPECT_NE(err.Finish().find(" failed\n"), std::string::npos);
}

TEST(OssUploadPlainTest, PlainHttpWorksAndWarnsOnce) {
  LoopbackServer server;
  server.Script(StorageScript(200));
  const AosUploadParam param = Param(Endpoint(server), "");
  EXPECT_TRUE(CAOS::UploadOSS(param, kTimeoutSeconds, "one"));
  EXPECT_TRUE(CAOS::UploadOSS(param, kTimeoutSeconds, "two"));
  // Logged after both uploads, so the text fetched by this marker must cover what they wrote.
  ZEB_LOG(2) << "oss-plain-marker";
  const std::string log = LogAfter("oss-plain-marker");
  const std::string warning = "[CAOS::UploadOSS] the storage endpoint uses plain http";
  const std::size_t first = log.find(warning);
  EXPECT_NE(first, std::string::npos);
  // The search resumes one character past the first hit, so any further hit is a second warning.
  // The two uploads share one.
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find(kKeyId), std::string::npos);
  for (const RecordedRequest& put : server.Requests()) EXPECT_EQ(put.verdict, "ok");
}

TEST(OssRequestTest, TimeOutFromMillisecondsRoundsUpToAtLeastOneSecond) {
  const struct {
    std::uint32_t milliseconds;
    // Milliseconds are rounded up: 1001 gives 2, and 0 is raised to 1. The largest input gives
    // 4294968; adding 999 to it in 32 bits before dividing would wrap around to 998 and give 0.
    std::int32_t seconds;
  } cases[] = {{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {4000, 4}, {4294967295u, 4294968}};
  for (const auto& c : cases) EXPECT_EQ(UploadTimeoutSeconds(c.milliseconds), c.seconds);
}

TEST(OssRequestTest, KeyEncodingKeepsSlashesAndUnreservedBytes) {
  // Bytes are encoded one by one, so é, two bytes in UTF-8, becomes %C3%A9. A percent sign is
  // encoded as well, which means that an already encoded key would be encoded twice.
  EXPECT_EQ(EncodeObjectKey("a b/c+d~-._/é?#%"), "a%20b/c%2Bd~-._/%C3%A9%3F%23%25");
}

TEST(OssRequestTest, EndpointForms) {
  const struct {
    const char* endpoint;
    // A missing scheme means http, a path after the host is dropped, and the scheme is written in
    // lower case. IPv4 and bracketed IPv6 addresses put the bucket in the path, while
    // 1.2.3.4.example merely begins like an address and is treated as a name.
    const char* url;
  } cases[] = {
      {"https://oss.example.com", "https://bkt.oss.example.com/k/e%20y"},
      {"oss.example.com:8443/ignored", "http://bkt.oss.example.com:8443/k/e%20y"},
      {"HTTPS://10.1.2.3:9000", "https://10.1.2.3:9000/bkt/k/e%20y"},
      {"http://[::1]:9000", "http://[::1]:9000/bkt/k/e%20y"},
      {"http://1.2.3.4.example", "http://bkt.1.2.3.4.example/k/e%20y"},
  };
  for (const auto& c : cases) {
    const auto endpoint = ParseOssEndpoint(c.endpoint);
    ASSERT_TRUE(endpoint) << c.endpoint;
    EXPECT_EQ(OssObjectUrl(*endpoint, "bkt", "k/e y"), c.url);
  }
  // Without a host there is nothing to connect to, so parsing gives no endpoint.
  EXPECT_FALSE(ParseOssEndpoint("https://"));
  EXPECT_FALSE(ParseOssEndpoint(""));
}

TEST(OssRequestTest, Rfc1123Dates) {
  EXPECT_EQ(Rfc1123Date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(Rfc1123Date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The year 2000 is a leap year because it divides by 400. The next value lies beyond 2147483647
  // and needs a time type wider than 32 bits.
  EXPECT_EQ(Rfc1123Date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(Rfc1123Date(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(OssRequestTest, ContentTypeFromTheKeysExtension) {
  EXPECT_EQ(OssContentType("a/b.jpg"), "image/jpeg");
  EXPECT_EQ(OssContentType("a/b.JPEG"), "image/jpeg");
  EXPECT_EQ(OssContentType("a/b.png"), "image/png");
  // The dot belongs to the directory, not to the file name, so there is no extension; in "file."
  // the extension is empty. Both fall back to the general type.
  EXPECT_EQ(OssContentType("dir.v1/file"), "application/octet-stream");
  EXPECT_EQ(OssContentType("file."), "application/octet-stream");
}

TEST(OssRequestTest, SignatureKnownAnswer) {
  // HMAC-SHA1 with key "secret" over the canonical text, base64-encoded.
  const std::string text =
      OssStringToSign("PUT", "", "image/jpeg", "Thu, 01 Jan 1970 00:00:00 GMT", "bkt", "a b.jpg");
  // The empty second argument still takes up its line, hence the two newlines after PUT. The key
  // is signed in its plain form, with the space not encoded.
  EXPECT_EQ(text, "PUT\n\nimage/jpeg\nThu, 01 Jan 1970 00:00:00 GMT\n/bkt/a b.jpg");
  EXPECT_EQ(OssAuthorization("id", "secret", text), "OSS id:htIqFZdK2gblcwLKpCXKfnxRX2M=");
}

TEST(OssRequestTest, Crc64KnownAnswers) {
  EXPECT_EQ(Crc64Ecma(""), 0u);
  // The digits 1 to 9 are the customary check input for CRC variants, so this value pins down
  // polynomial, bit order and final inversion together.
  EXPECT_EQ(Crc64Ecma("123456789"), 0x995DC9BBDF1939FAULL);
}

}  // namespace
