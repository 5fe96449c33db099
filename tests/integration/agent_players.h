#pragma once
// Players for the tests of the real agent executable: what a websocket
// player received, the hostile python player of ws_hostile.py as a child,
// what the agent holds meanwhile (memory, threads, descriptors, output bytes)
// and a reader of its runtime log that keeps up with a flood.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process_spawn.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "tests/integration/agent_fixture.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"

namespace e2e_test {

// A test of the real agent on a private Xvfb server of its own (640x480,
// 24 bits) at `display`; skipped where Xvfb is not installed.
class AgentOnItsOwnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    display = xvfb_.Start("640x480x24");
    ASSERT_FALSE(display.empty());
  }

  zeb_test::XvfbServer xvfb_;
  std::string display;
};

namespace hostile {

// Bytes the agent has written so far: every file of its log folder, its
// standard output and its standard error.
inline std::uintmax_t OutputBytes(const AgentAgainstPeers& peers) {
  std::uintmax_t total = peers.agent->Stdout().size() + peers.agent->Stderr().size();
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(peers.sandbox.LogBase(), error)) {
    if (entry.is_regular_file(error)) total += entry.file_size(error);
  }
  return total;
}

// The bytes the agent writes from now on, counted across its logs'
// roll-overs: the growth of each log file seen (by inode), a file that
// appears counted whole, and its standard output and error. Polled while a
// flood runs, it sees a file before a roll-over removes it.
class OutputMeter {
 public:
  explicit OutputMeter(const AgentAgainstPeers& peers) : peers_(peers), streams_at_start_(Streams()) {
    Poll();
    written_ = 0;
  }
  void Poll() {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(peers_.sandbox.LogBase(), error)) {
      struct ::stat status {};
      if (!entry.is_regular_file(error) || ::stat(entry.path().c_str(), &status) != 0) continue;
      const auto size = static_cast<std::uintmax_t>(status.st_size);
      const auto seen = sizes_.find(status.st_ino);
      if (seen == sizes_.end() || size < seen->second) {
        // A file begun since the last poll (a log only grows).
        written_ += size;
      } else {
        written_ += size - seen->second;
      }
      sizes_[status.st_ino] = size;
    }
  }
  std::uintmax_t Written() const { return written_ + Streams() - streams_at_start_; }

 private:
  std::uintmax_t Streams() const { return peers_.agent->Stdout().size() + peers_.agent->Stderr().size(); }

  const AgentAgainstPeers& peers_;
  std::uintmax_t streams_at_start_;
  std::map<ino_t, std::uintmax_t> sizes_;
  std::uintmax_t written_ = 0;
};

// A "Name:   value" figure of /proc/<pid>/status (0 once the process is gone).
inline long StatusFigure(pid_t pid, const std::string& name) {
  const std::string status = zeb_test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + name.size() + 1));
}

// The resident set of a process in KiB (0 once it is gone).
inline long RssKiB(pid_t pid) { return StatusFigure(pid, "VmRSS"); }

inline long ThreadCount(pid_t pid) { return StatusFigure(pid, "Threads"); }

// The open descriptors of a process (0 once it is gone).
inline long DescriptorCount(pid_t pid) {
  long count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

// Processor seconds a process has used, user and system.
inline double CpuSeconds(pid_t pid) {
  const std::string stat = zeb_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  double user = 0;
  double system = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::stod(field);
    if (number == 15) system = std::stod(field);
  }
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The time of day, in seconds, of the first runtime log line holding `text`.
inline std::optional<double> LineTime(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto stamp = log.rfind("T:'", at);
  if (stamp == std::string::npos) return std::nullopt;
  // "2024_05_06_08_09_10_007": hour, minute, second and millisecond last.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  if (std::sscanf(log.c_str() + stamp + 3, "%d_%d_%d_%d_%d_%d_%d", &year, &month, &day, &hour, &minute, &second,
                  &millisecond) != 7) {
    return std::nullopt;
  }
  return hour * 3600.0 + minute * 60.0 + second + millisecond / 1000.0;
}

// Seconds from the time of day `from` to `to`, both of LineTime, a day
// added when the span crosses midnight.
inline double LineTimeSpan(double from, double to) {
  constexpr double kDaySeconds = 86400;
  const double span = to - from;
  return span < 0 ? span + kDaySeconds : span;
}

// The python hostile player as a child, run on a thread of its own: the
// mode's arguments after the port and target (see ws_hostile.py), and the
// line it wrote when done.
class HostilePlayer {
 public:
  HostilePlayer(const std::string& mode, std::uint16_t port, const std::string& target,
                const std::vector<std::string>& mode_args)
      : thread_([this, mode, port, target, mode_args] {
          Zephorama::platform::SpawnRequest request;
          request.program = "python3";
          request.search_path = true;
          request.arguments = {"python3", std::string(ZEB_REPOSITORY_DIR) + "/tests/integration/ws_hostile.py",
                               mode, std::to_string(port), target};
          request.arguments.insert(request.arguments.end(), mode_args.begin(), mode_args.end());
          request.arguments.push_back(result_.File("result"));
          request.timeout = std::chrono::seconds(120);
          Zephorama::platform::RunProcess(request);
          done_ = true;
        }) {}
  ~HostilePlayer() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  // Asks a player that runs until told ("bareflood") to end now.
  void AskToStop() const { zeb_test::WriteFile(result_.File("result") + ".stop", ""); }
  // True once the player has written its result line (some modes go on
  // after it).
  bool WaitReport() const {
    return zeb_test::WaitUntil([this] { return !zeb_test::ReadFile(result_.File("result")).empty() || done_; },
                               std::chrono::seconds(60));
  }
  // The numbers of the result line ("<word> <number> <word> <number> ...").
  std::vector<double> Result() {
    if (thread_.joinable()) thread_.join();
    std::istringstream line(zeb_test::ReadFile(result_.File("result")));
    std::vector<double> numbers;
    std::string word;
    double number = 0;
    while (line >> word >> number) numbers.push_back(number);
    numbers.resize(3, -1);
    return numbers;
  }

 private:
  zeb_test::TempFolder result_{"zeb-hostile"};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace hostile

// Reads the agent's runtime logs as they grow and counts the given texts in
// them: a flood may write faster than a test could read the whole log again
// and again. A log rolls over within its own name ("X.log" renamed "X.1.log",
// a new "X.log" begun): only the current files are followed, and a file that
// was rolled away under the reader is read to its end from where the reader
// left it, its lines counted once.
class LogFollower {
 public:
  LogFollower(const zeb_test::AgentSandbox& sandbox, std::vector<std::string> texts)
      : base_(sandbox.LogBase()), texts_(std::move(texts)), buffer_(kReadBytes, '\0') {
    for (const std::string& text : texts_) keep_ = std::max(keep_, text.size());
  }

  // Reads what the logs gained since the last call.
  void Read() {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("ZEBID", 0) == 0 && !IsRolled(name)) Follow(entry.path());
    }
  }
  std::size_t Count(const std::string& text) const {
    const auto found = counts_.find(text);
    return found == counts_.end() ? 0 : found->second;
  }

 private:
  static constexpr std::size_t kReadBytes = std::size_t{1} << 20;

  struct Followed {
    ino_t inode = 0;
    std::streamoff offset = 0;
    std::string tail;  // the last bytes read, for a text cut by the read's end
  };

  // "X.1.log", "X.2.log", ...: a file the log rolled away.
  static bool IsRolled(const std::string& name) {
    static const std::string kSuffix = ".log";
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      return false;
    }
    const std::size_t digits_end = name.size() - kSuffix.size();
    std::size_t digits_start = digits_end;
    while (digits_start > 0 && std::isdigit(static_cast<unsigned char>(name[digits_start - 1]))) --digits_start;
    return digits_start < digits_end && digits_start > 0 && name[digits_start - 1] == '.';
  }

  static std::optional<struct ::stat> StatOf(const std::filesystem::path& path) {
    struct ::stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
  }

  void Follow(const std::filesystem::path& path) {
    const auto status = StatOf(path);
    if (!status) return;
    Followed& followed = files_[path];
    if (followed.inode != status->st_ino) {
      if (followed.inode != 0) FinishRolled(path.parent_path(), followed);
      followed = Followed{status->st_ino, 0, {}};
    } else if (status->st_size < followed.offset) {
      followed = Followed{status->st_ino, 0, {}};
    }
    ReadFrom(path, followed);
  }

  // Reads the rest of the file `followed` was reading before it was rolled
  // away: the rolled file of that folder with the same inode.
  void FinishRolled(const std::filesystem::path& folder, Followed& followed) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (!IsRolled(entry.path().filename().string())) continue;
      const auto status = StatOf(entry.path());
      if (status && status->st_ino == followed.inode) {
        ReadFrom(entry.path(), followed);
        return;
      }
    }
  }

  void ReadFrom(const std::filesystem::path& path, Followed& followed) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(followed.offset);
    while (file.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size())) || file.gcount() > 0) {
      const std::size_t got = static_cast<std::size_t>(file.gcount());
      followed.offset += static_cast<std::streamoff>(got);
      data_.assign(followed.tail).append(buffer_, 0, got);
      for (const std::string& text : texts_) {
        // Only the occurrences that reach past the old tail are new.
        for (std::size_t at = data_.find(text); at != std::string::npos; at = data_.find(text, at + 1)) {
          if (at + text.size() > followed.tail.size()) counts_[text] += 1;
        }
      }
      followed.tail.assign(data_, data_.size() > keep_ ? data_.size() - keep_ : 0, std::string::npos);
    }
  }

  std::filesystem::path base_;
  std::vector<std::string> texts_;
  std::size_t keep_ = 0;
  std::map<std::filesystem::path, Followed> files_;
  std::map<std::string, std::size_t> counts_;
  std::string buffer_;  // one read's bytes, kept between reads
  std::string data_;    // the tail and one read's bytes
};

}  // namespace e2e_test
