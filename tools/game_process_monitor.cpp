// The game process monitor: started by the agent with a private link
// (descriptor 3) and the block holding the game's process names (descriptor
// 4). It says "ready", then watches the game process the agent names and
// every process whose program name is in the list (case-insensitive). Once
// it has seen one of them and none is left, it says "games-exited" and ends.
// It ends with 1 on "stop", on SIGTERM, or when the agent is gone.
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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GameProxy/GameProcessList.h"
#include "GameProxy/GameProcessMonitorLink.h"
#include "platform/private_link.h"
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

class Watch {
 public:
  explicit Watch(std::vector<std::string> names) {
    for (std::string& name : names) names_.insert(Lower(std::move(name)));
  }

  void AddPid(int pid) { pids_.insert(pid); }

  // True once something watched was seen and nothing watched is left.
  bool AllEnded() {
    bool alive = false;
    for (const zp::ProcessEntry& entry : zp::SnapshotProcesses()) {
      if (entry.Ended() || entry.pid == ::getpid()) continue;
      if (pids_.count(entry.pid) != 0 || names_.count(Lower(entry.name)) != 0) alive = true;
    }
    seen_ = seen_ || alive;
    return seen_ && !alive;
  }

 private:
  std::set<std::string> names_;
  std::set<int> pids_;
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
  const long poll_ms = std::max(10L, std::atol(Option(argc, argv, "poll-ms").c_str()));
  Watch watch(ReadList());
  std::fprintf(stderr, "[GameProcessMonitor] game %s watching for agent %d\n",
               Option(argc, argv, "gameID").c_str(), parent);
  if (!zp::SendLinkMessage(ml::kLinkDescriptor, ml::kReady)) return ml::kStoppedExitCode;
  while (!g_terminate && ::getppid() == parent) {
    const zp::LinkMessage message = zp::ReceiveLinkMessage(ml::kLinkDescriptor, std::chrono::milliseconds(poll_ms));
    if (message.status == zp::LinkReceive::kClosed || message.status == zp::LinkReceive::kFailed) break;
    if (message.status == zp::LinkReceive::kMessage) {
      if (message.bytes == ml::kStop) break;
      if (message.bytes.rfind(ml::kWatchPrefix, 0) == 0) {
        watch.AddPid(std::atoi(message.bytes.c_str() + std::string(ml::kWatchPrefix).size()));
      }
    }
    if (watch.AllEnded()) {
      zp::SendLinkMessage(ml::kLinkDescriptor, ml::kGamesExited);
      return 0;
    }
  }
  return ml::kStoppedExitCode;
}
