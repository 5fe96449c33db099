#include "support/net_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>

#include "net/AosGlobal.h"
#include "platform/process_spawn.h"
#include "support/wait_until.h"

extern char** environ;

namespace zeb_net_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartLimit = zeb_test::kStartPatience;

// The cast to unsigned char matters: std::tolower is undefined for a negative char other than EOF.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Collects six bits per character and emits a byte whenever eight are ready. For "SGk=", S (18)
// and G (6) give 1158 with 12 bits; shifting right by 4 yields 72, 'H'. Adding k (36) leaves 10
// bits and yields 105, 'i'.
std::string Base64Decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t index = kAlphabet.find(c);
    if (index == std::string::npos) continue;  // padding
    // Used bits are not cleared: they drift out of the top of the unsigned value, and the 0xFF
    // mask below hides the rest.
    value = (value << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return bytes;
}

}  // namespace

// The static initializer runs the script once per process. A failure is added to the test running
// then, the paths are still returned, and later calls do not try again.
const TestCerts& Certs() {
  static TempFolder dir("zeb-net");
  static const TestCerts certs = [] {
    Zephorama::platform::SpawnRequest request;
    request.program = "sh";
    request.search_path = true;
    request.arguments = {"sh", std::string(ZEB_NET_TEST_DIR) + "/make_test_certs.sh",
                         dir.path().string(), kBucket};
    request.timeout = 30s;
    const auto result = Zephorama::platform::RunProcess(request);
    if (result.outcome != Zephorama::platform::SpawnOutcome::kExited || result.exit_status != 0) {
      ADD_FAILURE() << "making the test certificates failed";
    }
    return TestCerts{dir.File("ca.pem"), dir.File("server.pem"), dir.File("server.key"),
                     dir.File("self.pem"), dir.File("self.key"), dir.File("other.pem"),
                     dir.File("other.key")};
  }();
  return certs;
}

// An absent header gives nullopt, which a caller can tell from a header with an empty value.
std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (Lower(key) == Lower(name)) return value;
  }
  return std::nullopt;
}

LoopbackServer::LoopbackServer(Transport transport) : tls_(transport != Transport::kPlain) {
  // Puts the file named by --script in place before the child starts.
  Script("{}");
  const std::string port_file = dir_.File("port");
  std::vector<std::string> args = {"python3",
                                   std::string(ZEB_NET_TEST_DIR) + "/loopback_http_server.py",
                                   "--port-file", port_file, "--script", dir_.File("script.json"),
                                   "--record", dir_.File("record.jsonl")};
  if (transport == Transport::kTlsSignedByCa) {
    args.insert(args.end(), {"--cert", Certs().server_cert, "--key", Certs().server_key});
  } else if (transport == Transport::kTlsSelfSigned) {
    args.insert(args.end(), {"--cert", Certs().self_cert, "--key", Certs().self_key});
  }
  // These pointers refer into the strings of args, so args must not change between here and the
  // spawn.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "python3 could not be started";
    return;
  }
  // No port is passed to the child; it reports its own in this file, whose appearance ends the
  // wait. On a timeout pid_ stays set, so the destructor still ends the child.
  if (!zeb_test::WaitUntil([&] { return fs::exists(port_file); }, kStartLimit)) {
    ADD_FAILURE() << "the loopback server did not start";
    return;
  }
  port_ = std::stoi(ReadFile(port_file));
}

LoopbackServer::~LoopbackServer() {
  // Without this guard a failed spawn would reach kill with -1, which signals every process the
  // user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string LoopbackServer::Url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

// The rename within one folder replaces the script in a single step, so a reader finds either the
// old text or the new, not half of one.
void LoopbackServer::Script(const std::string& json) const {
  const std::string temporary = dir_.File("script.tmp");
  WriteFile(temporary, json);
  fs::rename(temporary, dir_.File("script.json"));
}

// Rereads the record from its start, so the result covers the requests since the server began, not
// since the last call.
std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::vector<RecordedRequest> requests;
  std::istringstream lines(ReadFile(dir_.File("record.jsonl")));
  std::string line;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(lines, line)) {
    Json::Value value;
    // Skips a line that is not complete JSON, such as a record still being written; a later call
    // reads it again.
    if (!reader->parse(line.data(), line.data() + line.size(), &value, nullptr)) continue;
    RecordedRequest request;
    request.method = value["method"].asString();
    request.path = value["path"].asString();
    for (const Json::Value& header : value["headers"]) {
      request.headers.emplace_back(header[0].asString(), header[1].asString());
    }
    request.body = Base64Decode(value["body_b64"].asString());
    request.verdict = value["verdict"].asString();
    request.key = value["key"].isString() ? value["key"].asString() : "";
    requests.push_back(std::move(request));
  }
  return requests;
}

// The expectation is not fatal: with no request the caller gets an empty record, with several the
// first.
RecordedRequest LoopbackServer::OnlyRequest() const {
  std::vector<RecordedRequest> requests = Requests();
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? RecordedRequest{} : requests.front();
}

namespace {

// Starts the HTTP layer as the entry point does and makes the runtime log;
// ends both last.
class NetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(Zephorama::GAMESERVER::AosGlobalInit());
    RuntimeLogPath();  // every line of every test reaches the log
  }
  // The HTTP layer ends first, while the log is still open for anything it writes.
  void TearDown() override {
    Zephorama::GAMESERVER::AosGlobalDeinit();
    zeb_test::ShutdownCapturedRuntimeLog();
  }
};

[[maybe_unused]] ::testing::Environment* const net_environment =
    ::testing::AddGlobalTestEnvironment(new NetEnvironment);

}  // namespace

// The flush sends text buffered earlier to the old target; otherwise it would land in the capture.
StreamCapture::StreamCapture(int fd) : fd_(fd) {
  std::fflush(fd == 1 ? stdout : stderr);
  saved_ = ::dup(fd);
  const int file = ::open(dir_.File("captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, fd);
  ::close(file);
}

StreamCapture::~StreamCapture() { Finish(); }

// Flushes while the descriptor still points at the file, then restores it. Setting saved_ to -1
// makes a second call, including the destructor's, do nothing and return an empty string.
std::string StreamCapture::Finish() {
  if (saved_ < 0) return std::string();
  std::fflush(fd_ == 1 ? stdout : stderr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
  return ReadFile(dir_.File("captured"));
}

}  // namespace zeb_net_test
