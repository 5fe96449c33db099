#pragma once
// Real loopback peers and capture helpers shared by the suites: the python
// HTTP(S) stand-in, its test certificates and a capture of standard output
// or error.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/files.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"

namespace zeb_net_test {

using zeb_test::ReadFile;
using zeb_test::TempFolder;
using zeb_test::WriteFile;

// The bucket that the test certificates name as "<bucket>.localhost".
inline constexpr char kBucket[] = "zeb-snaps";

// ca.pem, server.pem/.key (signed by the CA), self.pem/.key (self-signed)
// and other.pem/.key (signed by the CA for the host "other.invalid" only),
// made once per process by the openssl command line.
struct TestCerts {
  std::string ca;
  std::string server_cert;
  std::string server_key;
  std::string self_cert;
  std::string self_key;
  std::string other_cert;
  std::string other_key;
};
const TestCerts& Certs();

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string verdict;  // "ok" or why the stand-in's check failed
  std::string key;      // the object key the storage stand-in decoded
  // The first header of that name (any letter case).
  std::optional<std::string> Header(const std::string& name) const;
};

enum class Transport { kPlain, kTlsSignedByCa, kTlsSelfSigned };

// The python stand-in as a child process, ended when the object ends.
class LoopbackServer {
 public:
  explicit LoopbackServer(Transport transport = Transport::kPlain);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or the https form, with the given host.
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;

  // The reply for the next requests (the JSON described in the script).
  void Script(const std::string& json) const;
  std::vector<RecordedRequest> Requests() const;
  RecordedRequest OnlyRequest() const;  // fails the test unless exactly one arrived

 private:
  TempFolder dir_;
  bool tls_;
  pid_t pid_ = -1;
  int port_ = 0;
};

using zeb_test::LogAfter;
using zeb_test::RuntimeLogPath;

// Sends a standard stream (1 or 2) into a file for the life of the object.
class StreamCapture {
 public:
  explicit StreamCapture(int fd);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string Finish();  // restores the stream and returns what was written

 private:
  TempFolder dir_;
  int fd_;
  int saved_ = -1;
};

}  // namespace zeb_net_test
