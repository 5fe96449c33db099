#pragma once
// The indexer stand-in program as a child process on a loopback port, and
// what it recorded: the link tokens of the opened connections and the frames
// the agent sent.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/net_test_support.h"
#include "support/temp_folder.h"

namespace zeb_net_test {

enum class StandInCert { kNone, kSignedByCa, kOtherHost };

struct StandInScript {
  StandInCert cert = StandInCert::kNone;
  int port = 0;  // 0: chosen by the system
  std::optional<std::string> expect_token;  // refuse others with 401
  std::vector<std::string> send_on_open;    // frames sent after each open
  int close_on_open = 0;                    // close code after the sends
  std::vector<std::string> send_on_signal;  // sent to open connections by Signal()
  int stall_after_open_ms = -1;             // stop reading each connection this long after its open
};

// Scripts for the usual cases.
StandInScript WithCert(StandInCert cert);
StandInScript OnPort(int port);
StandInScript ExpectingToken(const std::string& token);
StandInScript SendingOnOpen(std::vector<std::string> frames, StandInCert cert = StandInCert::kNone);
StandInScript ClosingOnOpen(int code, std::vector<std::string> frames = {},
                            StandInCert cert = StandInCert::kNone);

class IndexerStandIn {
 public:
  explicit IndexerStandIn(StandInScript script = {});
  ~IndexerStandIn();
  IndexerStandIn(const IndexerStandIn&) = delete;
  IndexerStandIn& operator=(const IndexerStandIn&) = delete;

  int port() const { return port_; }
  // "<scheme>://<host>:<port>/link"
  std::string Url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const;

  std::vector<std::string> OpenTokens() const;     // x-linkToken of each open, as received
  std::vector<std::string> RefusedTokens() const;  // x-linkToken of each 401
  std::vector<std::string> Frames() const;         // binary messages received, in order
  std::size_t Closes() const;
  std::size_t Stalls() const;
  // Has the stand-in send the script's send_on_signal frames now.
  void Signal() const;

 private:
  std::vector<std::string> Values(const std::string& kind) const;

  zeb_test::TempFolder dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zeb_net_test
