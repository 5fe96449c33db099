#pragma once
// A long-running child program started with an argument vector (never
// through a shell), in a working folder of the caller's choice, with chosen
// descriptors of ours handed down to it. The child is watched through a
// process descriptor (pidfd): liveness and the exit status come from it, and
// the descriptor can be polled beside other descriptors.
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace Zephorama::platform {

struct ChildSpawnRequest {
  std::string program;                  // a path, never looked up on PATH
  std::vector<std::string> arguments;   // argv, argv[0] included
  std::string working_folder;           // empty: the caller's
  // Descriptors of ours the child receives as 3, 4, ... in this order; every
  // other descriptor above standard error is closed in the child.
  std::vector<int> inherited;
  // Variables added to (or replacing in) the environment the child inherits.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child leads a process group of its own (its id is the child's), so
  // that it can be ended with everything it starts.
  bool own_process_group = false;
};

enum class ChildExitKind { kExited, kSignalled };

struct ChildExit {
  ChildExitKind kind = ChildExitKind::kExited;
  int code = 0;  // the exit status, or the signal number
};

enum class ChildSpawnError { kNotFound, kStartFailed, kNoProcessDescriptor };

class ChildProcess {
 public:
  // Starts the program; the error when it did not start, and in `cause` the
  // system's reason.
  static ChildProcess Spawn(const ChildSpawnRequest& request, std::optional<ChildSpawnError>* error = nullptr,
                            std::error_code* cause = nullptr);

  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Neither ends nor waits for the child: a game outlives its watcher.
  ~ChildProcess() = default;

  bool Valid() const { return pidfd_.valid(); }
  int Pid() const { return pid_; }
  // Readable once the child has ended.
  int Descriptor() const { return pidfd_.get(); }

  bool IsRunning() const;

  // Waits at most `timeout` for the end and collects the status (once; later
  // calls return the same status). Nothing while the child still runs.
  std::optional<ChildExit> WaitExit(std::chrono::milliseconds timeout);

  // Asks the child to end (SIGTERM), or ends it at once (SIGKILL).
  bool RequestEnd() const;
  bool Kill() const;

 private:
  bool Signal(int signal_number) const;
  ChildProcess(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  int pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ChildExit> exit_;
};

// This process's id.
int CurrentProcessId();

// Ends any process of ours by id (SIGKILL); false when it cannot be signalled.
bool KillProcessById(int pid);
// The same; the system's reason when the process cannot be signalled.
std::error_code KillProcessByIdWithCause(int pid);

}  // namespace Zephorama::platform
