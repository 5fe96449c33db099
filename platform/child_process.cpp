/*
 * Starts a child with posix_spawn and follows it through a pidfd instead of its number. Spawn()
 * prepares descriptors, signals, group, folder, arguments and environment, then opens the pidfd
 * right after the start. IsRunning() and WaitExit() poll that descriptor, and signals go through
 * it as well. Once WaitExit() has collected the status, exit_ holds it and the other calls treat
 * the child as ended.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

extern char** environ;

namespace Zephorama::platform {
namespace {

#ifndef P_PIDFD
// For C library headers that lack the name; the value is the one Linux's waitid takes.
#define P_PIDFD 3
#endif

// Returns -1 with errno set on failure. The child has not been waited for at this point, so its
// pid cannot have passed to another process.
int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The descriptors to hand down, first moved above the target range so that
// no dup2 overwrites a source that is still to be handed down.
std::vector<UniqueFd> LiftedCopies(const std::vector<int>& inherited) {
  std::vector<UniqueFd> copies;
  // For descriptors 5 and 3 the targets are 3 and 4, so copies start at 5. Without them, putting 5
  // on 3 would destroy the 3 meant for 4. A failed copy is kept as an invalid entry, which Spawn()
  // checks.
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
    // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
    // actions whatever this process has set.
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

// Ours, with the request's variables added or replaced (first, where a
// bounded read of the environment finds them).
std::vector<std::string> ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // With LANG=C added, our own LANG=de is dropped and HOME is kept. Comparing whole names keeps
    // LANGUAGE from being taken for LANG.
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [added_name, value] : added) replaced = replaced || added_name == name;
    if (!replaced) entries.push_back(text);
  }
  return entries;
}

}  // namespace

ChildProcess ChildProcess::Spawn(const ChildSpawnRequest& request, std::optional<ChildSpawnError>* error,
                                 std::error_code* cause) {
  auto fail = [&](ChildSpawnError reason, int system_error) {
    if (error != nullptr) *error = reason;
    // Written on failure only: after a success `cause` keeps whatever it held before.
    if (cause != nullptr) *cause = std::error_code(system_error, std::generic_category());
    return ChildProcess();
  };
  if (error != nullptr) error->reset();
  if (request.program.empty()) return fail(ChildSpawnError::kNotFound, ENOENT);
  if (::access(request.program.c_str(), F_OK) != 0) return fail(ChildSpawnError::kNotFound, errno);
  const std::vector<UniqueFd> copies = LiftedCopies(request.inherited);
  SpawnAttributes spawn;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (!copies[i].valid()) return fail(ChildSpawnError::kStartFailed, EMFILE);
    posix_spawn_file_actions_adddup2(&spawn.actions_, copies[i].get(), 3 + static_cast<int>(i));
  }
  // File actions run in the order they were added. Closing comes after the dup2 calls, since it
  // also closes the lifted copies; with two descriptors handed down it starts at 5.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, 3 + static_cast<int>(copies.size()));
  if (request.own_process_group) {
    short flags = 0;
    // Setting flags replaces the whole set, so the signal flags from the constructor are read back
    // and kept. Group 0 stands for the child's own id.
    posix_spawnattr_getflags(&spawn.attributes_, &flags);
    posix_spawnattr_setflags(&spawn.attributes_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    posix_spawnattr_setpgroup(&spawn.attributes_, 0);
  }
  if (!request.working_folder.empty()) {
    // Takes effect before the exec, so a relative program path is then resolved from the new
    // folder.
    posix_spawn_file_actions_addchdir_np(&spawn.actions_, request.working_folder.c_str());
  }
  std::vector<char*> argv;
  for (const std::string& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // envp only points into these strings, so they have to live until posix_spawn returns.
  const std::vector<std::string> environment = ChildEnvironment(request.environment);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int started =
      ::posix_spawn(&pid, request.program.c_str(), &spawn.actions_, &spawn.attributes_, argv.data(), envp.data());
  // posix_spawn returns the error number itself. ENOENT may also mean a missing working folder or
  // script interpreter.
  if (started != 0) {
    return fail(started == ENOENT ? ChildSpawnError::kNotFound : ChildSpawnError::kStartFailed, started);
  }
  UniqueFd pidfd(OpenPidfd(pid));
  if (!pidfd.valid()) {
    // Saved before kill and waitpid can overwrite errno. The child is ended and reaped because it
    // could not be watched.
    const int opened = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(ChildSpawnError::kNoProcessDescriptor, opened);
  }
  return ChildProcess(pid, std::move(pidfd));
}

bool ChildProcess::IsRunning() const {
  if (!pidfd_.valid() || exit_) return false;
  pollfd ended{pidfd_.get(), POLLIN, 0};
  // Zero means that nothing is readable yet, so the child runs. One that has ended but is not yet
  // collected counts as not running.
  return ::poll(&ended, 1, 0) == 0;
}

std::optional<ChildExit> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_ || !pidfd_.valid()) return exit_;
  pollfd ended{pidfd_.get(), POLLIN, 0};
  // A poll cut short by a signal also gives nothing, so an empty result does not prove that the
  // full timeout has passed. A negative timeout waits without limit.
  if (::poll(&ended, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  siginfo_t info{};
  int done;
  do {
    done = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (done < 0 && errno == EINTR);
  // With WNOHANG, waitid can succeed without a child to report; si_pid then stays 0.
  if (done != 0 || info.si_pid == 0) return std::nullopt;
  ChildExit status;
  // exit(3) gives kExited with 3, and a SIGKILL gives kSignalled with 9. A core dump counts as
  // signalled too.
  status.kind = info.si_code == CLD_EXITED ? ChildExitKind::kExited : ChildExitKind::kSignalled;
  status.code = info.si_status;
  exit_ = status;
  return exit_;
}

bool ChildProcess::RequestEnd() const { return Signal(SIGTERM); }
bool ChildProcess::Kill() const { return Signal(SIGKILL); }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

// Signals the child alone, not its process group. True means that the signal was sent; WaitExit()
// tells when the child has ended.
bool ChildProcess::Signal(int signal_number) const {
  if (!pidfd_.valid() || exit_) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal_number, nullptr, 0) == 0;
}

// The test for a positive pid matters: kill with 0 would hit our own process group, and with -1
// every process we may signal.
bool KillProcessById(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

std::error_code KillProcessByIdWithCause(int pid) {
  if (pid <= 0) return std::make_error_code(std::errc::no_such_process);
  if (::kill(pid, SIGKILL) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace Zephorama::platform
