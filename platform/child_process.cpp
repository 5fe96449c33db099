#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace Zephorama::platform {
namespace {

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The descriptors to hand down, first moved above the target range so that
// no dup2 overwrites a source that is still to be handed down.
std::vector<UniqueFd> LiftedCopies(const std::vector<int>& inherited) {
  std::vector<UniqueFd> copies;
  const int lowest = 3 + static_cast<int>(inherited.size());
  for (const int fd : inherited) copies.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, lowest));
  return copies;
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildProcess ChildProcess::Spawn(const ChildSpawnRequest& request, std::optional<ChildSpawnError>* error) {
  auto fail = [&](ChildSpawnError reason) {
    if (error != nullptr) *error = reason;
    return ChildProcess();
  };
  if (error != nullptr) error->reset();
  if (request.program.empty() || ::access(request.program.c_str(), F_OK) != 0) {
    return fail(ChildSpawnError::kNotFound);
  }
  const std::vector<UniqueFd> copies = LiftedCopies(request.inherited);
  SpawnAttributes spawn;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (!copies[i].valid()) return fail(ChildSpawnError::kStartFailed);
    posix_spawn_file_actions_adddup2(&spawn.actions_, copies[i].get(), 3 + static_cast<int>(i));
  }
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, 3 + static_cast<int>(copies.size()));
  if (!request.working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&spawn.actions_, request.working_folder.c_str());
  }
  std::vector<char*> argv;
  for (const std::string& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started =
      ::posix_spawn(&pid, request.program.c_str(), &spawn.actions_, &spawn.attributes_, argv.data(), environ);
  if (started != 0) return fail(started == ENOENT ? ChildSpawnError::kNotFound : ChildSpawnError::kStartFailed);
  UniqueFd pidfd(OpenPidfd(pid));
  if (!pidfd.valid()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(ChildSpawnError::kNoProcessDescriptor);
  }
  return ChildProcess(pid, std::move(pidfd));
}

bool ChildProcess::IsRunning() const {
  if (!pidfd_.valid() || exit_) return false;
  pollfd ended{pidfd_.get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

std::optional<ChildExit> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_ || !pidfd_.valid()) return exit_;
  pollfd ended{pidfd_.get(), POLLIN, 0};
  if (::poll(&ended, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  siginfo_t info{};
  int done;
  do {
    done = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != 0 || info.si_pid == 0) return std::nullopt;
  ChildExit status;
  status.kind = info.si_code == CLD_EXITED ? ChildExitKind::kExited : ChildExitKind::kSignalled;
  status.code = info.si_status;
  exit_ = status;
  return exit_;
}

bool ChildProcess::RequestEnd() const { return Signal(SIGTERM); }
bool ChildProcess::Kill() const { return Signal(SIGKILL); }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool ChildProcess::Signal(int signal_number) const {
  if (!pidfd_.valid() || exit_) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal_number, nullptr, 0) == 0;
}

bool KillProcessById(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

}  // namespace Zephorama::platform
