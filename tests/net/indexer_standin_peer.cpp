#include "indexer_standin_peer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/hex.h"
#include "support/wait_until.h"

extern char** environ;

namespace zeb_net_test {

namespace {

// A command-line argument holds at most 128 KiB: larger frames go through a file.
constexpr std::size_t kLargestArgumentFrame = 16 * 1024;

// The stand-in takes its frames as one run of hex digits.
std::string CompactHex(const std::string& bytes) {
  std::string hex = zeb_test::Hex(bytes);
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return hex;
}

}  // namespace

StandInScript WithCert(StandInCert cert) {
  StandInScript script;
  script.cert = cert;
  return script;
}

StandInScript OnPort(int port) {
  StandInScript script;
  script.port = port;
  return script;
}

StandInScript ExpectingToken(const std::string& token) {
  StandInScript script;
  script.expect_token = token;
  return script;
}

StandInScript SendingOnOpen(std::vector<std::string> frames, StandInCert cert) {
  StandInScript script = WithCert(cert);
  script.send_on_open = std::move(frames);
  return script;
}

StandInScript ClosingOnOpen(int code, std::vector<std::string> frames, StandInCert cert) {
  StandInScript script = SendingOnOpen(std::move(frames), cert);
  script.close_on_open = code;
  return script;
}

IndexerStandIn::IndexerStandIn(StandInScript script) {
  const std::string port_file = dir_.File("port");
  std::vector<std::string> args = {ZEB_INDEXER_STANDIN_PATH, "--port", std::to_string(script.port),
                                   "--port-file", port_file, "--record", dir_.File("record")};
  if (script.cert == StandInCert::kSignedByCa) {
    args.insert(args.end(), {"--cert", Certs().server_cert, "--key", Certs().server_key});
  } else if (script.cert == StandInCert::kOtherHost) {
    args.insert(args.end(), {"--cert", Certs().other_cert, "--key", Certs().other_key});
  }
  if (script.expect_token) args.insert(args.end(), {"--expect-token", *script.expect_token});
  for (std::size_t i = 0; i < script.send_on_open.size(); ++i) {
    const std::string& frame = script.send_on_open[i];
    // The size tested is the raw one and hex doubles it: a frame of 16384 bytes becomes an
    // argument of 32768 digits, still well below the limit.
    if (frame.size() <= kLargestArgumentFrame) {
      args.insert(args.end(), {"--send-on-open", CompactHex(frame)});
      continue;
    }
    // The index keeps the files of several large frames apart. The unnamed stream closes at the
    // end of its statement, so the file is complete before the child starts.
    const std::string file = dir_.File("open-frame-" + std::to_string(i));
    std::ofstream(file, std::ios::binary) << frame;
    args.insert(args.end(), {"--send-on-open-file", file});
  }
  if (script.close_on_open != 0) args.insert(args.end(), {"--close-on-open", std::to_string(script.close_on_open)});
  if (script.stall_after_open_ms >= 0) {
    args.insert(args.end(), {"--stall-after-open", std::to_string(script.stall_after_open_ms)});
  }
  for (const std::string& frame : script.send_on_signal) {
    args.insert(args.end(), {"--send-on-signal", CompactHex(frame)});
  }
  // argv points into the strings of args, so args must not change from here until the spawn. The
  // closing null pointer marks the end of the list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, ZEB_INDEXER_STANDIN_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
    // A failed spawn leaves the pid unspecified; -1 makes Signal() and the destructor skip the
    // child.
    pid_ = -1;
    ADD_FAILURE() << "the indexer stand-in could not be started";
    return;
  }
  if (!zeb_test::WaitUntil([&] { return std::filesystem::exists(port_file); }, zeb_test::kStartPatience)) {
    // port_ stays 0 here, but pid_ is kept, so the destructor still ends the child.
    ADD_FAILURE() << "the indexer stand-in did not start listening";
    return;
  }
  port_ = std::stoi(ReadFile(port_file));
}

IndexerStandIn::~IndexerStandIn() {
  // kill() with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string IndexerStandIn::Url(const std::string& scheme, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + "/link";
}

std::vector<std::string> IndexerStandIn::Values(const std::string& kind) const {
  std::vector<std::string> values;
  std::istringstream lines(ReadFile(dir_.File("record")));
  std::string line;
  const std::string prefix = kind + " ";
  while (std::getline(lines, line)) {
    // A line with the kind alone is an empty value: "open" yields "", while "open abc" yields
    // "abc". The space in the prefix keeps a kind from matching a longer word.
    if (line == kind) values.emplace_back();
    if (line.compare(0, prefix.size(), prefix) == 0) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

std::vector<std::string> IndexerStandIn::OpenTokens() const { return Values("open"); }
std::vector<std::string> IndexerStandIn::RefusedTokens() const { return Values("refused"); }
std::size_t IndexerStandIn::Closes() const { return Values("close").size(); }
std::size_t IndexerStandIn::Stalls() const { return Values("stalled").size(); }

void IndexerStandIn::Signal() const {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

std::vector<std::string> IndexerStandIn::Frames() const {
  std::vector<std::string> frames;
  for (const std::string& hex : Values("frame")) frames.push_back(zeb_test::Bytes(hex));
  return frames;
}

}  // namespace zeb_net_test
