#pragma once
// The agent's side of the game process monitor: the block with the game's
// process names, the monitor child and the private link to it. The block is
// anonymous and the link a socket pair; both reach the monitor only as
// inherited descriptors, so no other local process can read the list, squat
// the link or fake a game exit.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "GameProxy/GameLaunchRecord.h"
#include "platform/child_process.h"
#include "platform/shared_memory.h"
#include "platform/unique_fd.h"

namespace Zephorama::GAMESERVER {

class CGameProcessMonitorClient {
 public:
  enum class ListWrite { kWritten, kNoBlock, kTooLong };
  enum class StartResult { kReady, kAlreadyRunning, kNoLink, kSpawnFailed, kEndedBeforeReady, kTimedOut };
  enum class Event { kNone, kGamesExited, kLinkClosed };

  CGameProcessMonitorClient() = default;
  // Closes the link (the monitor ends when it sees that) and collects the
  // monitor's status for a bounded time.
  ~CGameProcessMonitorClient();

  CGameProcessMonitorClient(const CGameProcessMonitorClient&) = delete;
  CGameProcessMonitorClient& operator=(const CGameProcessMonitorClient&) = delete;

  bool HasBlock() const { return block_.has_value(); }
  bool CreateBlock();
  ListWrite WriteList(const std::vector<std::string>& names);
  void ReleaseBlock();

  // The monitor's arguments: the agent's id, the game id and both paths.
  static std::vector<std::string> Arguments(const std::string& program, int agent_pid, const GameLaunchRecord& launch);

  // Starts the monitor and waits at most `ready_timeout` for its ready
  // message. A monitor that ends first or is not ready in time is a failure;
  // one that is late is ended.
  StartResult Start(const std::string& program, const GameLaunchRecord& launch,
                    std::chrono::milliseconds ready_timeout);
  // The system's reason for the last failure of CreateBlock or Start.
  std::string LastFailure() const;

  // The monitor's process id (0 when none was started) and whether this
  // client still holds it (cleared by Terminate).
  int Pid() const;
  bool Held() const;
  // True once the monitor process has ended.
  bool Ended();

  // Adds the game process itself to what the monitor watches.
  bool WatchProcess(int pid);

  // The link's descriptor for polling; -1 without a monitor.
  int LinkDescriptor() const { return link_.get(); }
  // Reads the event that made the link readable.
  Event ReadEvent();

  // Asks the monitor to stop, ends it, and forgets it. False when none is held.
  bool Terminate();

 private:
  // Not guarded by lock_: WriteList, WatchProcess and ReadEvent use the
  // block and the link without it, relying on the proxy's order of calls.
  std::optional<platform::AnonymousSharedMemory> block_;
  platform::UniqueFd link_;
  mutable std::mutex lock_;
  platform::ChildProcess monitor_;  // guarded by lock_
  bool held_ = false;               // guarded by lock_
  std::error_code failure_;  // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
