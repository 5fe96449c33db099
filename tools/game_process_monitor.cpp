// The game process monitor: started by the agent with a private link
// (descriptor 3) and the block holding the game's process names (descriptor
// 4). It says "ready", then watches the game process the agent names and
// every process whose program name is in the list (case-insensitive). Once
// it has seen one of them and none is left, it says "games-exited" and ends.
// It ends with 1 on "stop", on SIGTERM, or when the agent is gone.
//
// Until it has found a watched process it scans /proc once a scan period (a
// second unless --poll-ms says otherwise). A watched process it has found
// is followed by its exit descriptor; while one is followed nothing can have
// ended them all, so there is no scan until a followed process ends, which
// brings a scan at once. So a game's end is told at once, and the monitor
// costs next to nothing beside the game.
//
//   GameProcessMonitor --ParentID=N --gameID=N --gamepath=P --gameXmlPath=P [--poll-ms=N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GameProxy/GameProcessList.h"
#include "GameProxy/GameProcessMonitorLink.h"
#include "platform/private_link.h"
#include "platform/process_exit_descriptor.h"
#include "platform/process_snapshot.h"
#include "platform/shared_memory.h"

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace ml = Zephorama::GAMESERVER::monitorlink;

namespace {

std::atomic<bool> g_terminate{false};
void OnTerminate(int) { g_terminate = true; }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Option(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.compare(0, prefix.size(), prefix) == 0) return argument.substr(prefix.size());
  }
  return {};
}

constexpr long kDefaultScanMs = 1000;
// The longest wait without looking at SIGTERM and the agent: a signal does
// not cut a wait short.
constexpr std::chrono::milliseconds kLongestWait(100);

class Watch {
 public:
  explicit Watch(std::vector<std::string> names) {
    for (std::string& name : names) names_.insert(Lower(std::move(name)));
  }

  // The agent names the game it has started: that process has been seen,
  // even when it ends before the first look at the process table (a game
  // that fails at once on a busy host), and its end is told.
  void AddPid(int pid) {
    pids_.insert(pid);
    seen_ = true;
  }

  // Scans /proc: true once something watched was seen and nothing watched is
  // left. Every watched process found gets an exit descriptor.
  bool AllEnded() {
    std::set<int> alive;
    for (const zp::ProcessEntry& entry : zp::SnapshotProcesses()) {
      if (entry.Ended() || entry.pid == ::getpid()) continue;
      if (pids_.count(entry.pid) != 0 || names_.count(Lower(entry.name)) != 0) alive.insert(entry.pid);
    }
    Follow(alive);
    seen_ = seen_ || !alive.empty();
    return seen_ && alive.empty();
  }

  // True while a watched process is followed by its exit descriptor: no
  // scan can find all ended before that process ends.
  bool Following() const { return !exits_.empty(); }

  // The exit descriptors of the watched processes alive at the last scan.
  std::vector<int> ExitDescriptors() const {
    std::vector<int> fds;
    for (const auto& [pid, fd] : exits_) fds.push_back(fd.get());
    return fds;
  }

  // The process behind exit descriptor `index` has ended; its descriptor
  // stays readable, so it is not waited on again.
  void Ended(std::size_t index) {
    auto it = exits_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(std::min(index, exits_.size())));
    if (it == exits_.end()) return;
    ended_.insert(it->first);
    exits_.erase(it);
  }

 private:
  void Follow(const std::set<int>& alive) {
    for (auto it = exits_.begin(); it != exits_.end();) {
      it = alive.count(it->first) != 0 ? std::next(it) : exits_.erase(it);
    }
    for (const int pid : alive) {
      if (exits_.count(pid) != 0 || ended_.count(pid) != 0) continue;
      zp::UniqueFd fd = zp::OpenProcessExitDescriptor(pid);
      if (fd.valid()) exits_.emplace(pid, std::move(fd));
    }
  }

  std::set<std::string> names_;
  std::set<int> pids_;
  std::map<int, zp::UniqueFd> exits_;
  std::set<int> ended_;
  bool seen_ = false;
};

std::vector<std::string> ReadList() {
  std::optional<zp::SharedMemoryMapping> block = zp::MapSharedMemoryDescriptor(ml::kListDescriptor);
  if (!block) return {};
  return zg::ReadGameProcessList(block->bytes(), block->size());
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction terminate {};
  terminate.sa_handler = OnTerminate;
  sigaction(SIGTERM, &terminate, nullptr);
  const int parent = std::atoi(Option(argc, argv, "ParentID").c_str());
  const std::string poll_option = Option(argc, argv, "poll-ms");
  const std::chrono::milliseconds scan_period(
      poll_option.empty() ? kDefaultScanMs : std::max(10L, std::atol(poll_option.c_str())));
  Watch watch(ReadList());
  std::fprintf(stderr, "[GameProcessMonitor] game %s watching for agent %d\n",
               Option(argc, argv, "gameID").c_str(), parent);
  if (!zp::SendLinkMessage(ml::kLinkDescriptor, ml::kReady)) return ml::kStoppedExitCode;
  auto next_scan = std::chrono::steady_clock::now();
  while (!g_terminate && ::getppid() == parent) {
    std::vector<int> fds = {ml::kLinkDescriptor};
    const std::vector<int> exits = watch.ExitDescriptors();
    fds.insert(fds.end(), exits.begin(), exits.end());
    const auto until_scan = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_scan - std::chrono::steady_clock::now());
    const std::chrono::milliseconds wait =
        watch.Following() ? kLongestWait : std::clamp(until_scan, std::chrono::milliseconds(0), kLongestWait);
    const std::optional<std::size_t> ready = zp::WaitForReadable(fds, wait);
    bool scan = !watch.Following() && std::chrono::steady_clock::now() >= next_scan;
    if (ready && *ready == 0) {
      const zp::LinkMessage message = zp::ReceiveLinkMessage(ml::kLinkDescriptor, std::chrono::milliseconds(0));
      if (message.status == zp::LinkReceive::kClosed || message.status == zp::LinkReceive::kFailed) break;
      if (message.status == zp::LinkReceive::kMessage) {
        if (message.bytes == ml::kStop) break;
        if (message.bytes.rfind(ml::kWatchPrefix, 0) == 0) {
          watch.AddPid(std::atoi(message.bytes.c_str() + std::string(ml::kWatchPrefix).size()));
          scan = true;
        }
      }
    } else if (ready) {
      watch.Ended(*ready - 1);
      scan = true;
    }
    if (!scan) continue;
    next_scan = std::chrono::steady_clock::now() + scan_period;
    if (watch.AllEnded()) {
      zp::SendLinkMessage(ml::kLinkDescriptor, ml::kGamesExited);
      return 0;
    }
  }
  return ml::kStoppedExitCode;
}
