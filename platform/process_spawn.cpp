/*
 * Starts a program with posix_spawn, feeds it standard input through a pipe and watches it until
 * it ends or its time is up. RunProcess makes the pipe, Start launches the child and Supervise
 * alternates between reaping, checking the deadline and writing more input. A process descriptor
 * lets one poll cover both the child's end and the pipe; without it the loop wakes at short
 * intervals. The child leads its own group, which is what KillGroup relies on.
 */
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "platform/unique_fd.h"

extern char** environ;

namespace Zephorama::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The longest sleep between two reaping attempts when the kernel gives no process descriptor.
constexpr int kFallbackPollMs = 10;

// Merges by name and keeps the order of first appearance. Inherited A=1, B=2 with extra A=3, C=4
// gives A=3, B=2, C=4. Of inherited duplicates the first wins, of extra ones the last.
std::vector<std::string> BuildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    if (values.emplace(name, text).second) order.push_back(name);
  }
  for (const auto& [name, value] : extra) {
    if (values.emplace(name, name + "=" + value).second) {
      order.push_back(name);
    } else {
      values[name] = name + "=" + value;
    }
  }
  std::vector<std::string> result;
  for (const std::string& name : order) result.push_back(values[name]);
  return result;
}

// The pointers refer into `texts`, which must outlive them and stay unchanged; the closing null is
// the end mark that argv and envp need.
std::vector<char*> PointerVector(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Writes what the pipe takes now without raising SIGPIPE when the reader is
// gone; false once the pipe is finished with (all written or broken).
bool FeedInput(int fd, const std::string& data, std::size_t& offset) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  // Blocked for this thread only, since a broken pipe signals the writing thread. The mask is
  // restored after the pending signal has been taken back; otherwise it would be delivered at that
  // moment.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool more = true;
  while (offset < data.size()) {
    const ssize_t written = ::write(fd, data.data() + offset, data.size() - offset);
    if (written > 0) {
      offset += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // The pipe is full: `offset` keeps the position and the next call goes on from there.
    if (written < 0 && errno == EAGAIN) break;
    if (written < 0 && errno == EPIPE) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_signal, nullptr, &zero);  // take back the pending SIGPIPE
    }
    more = false;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Empty data gives false on the first call, so the caller closes the pipe at once and the
  // program reads end of file.
  return more && offset < data.size();
}

int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Never blocks. True means that the outcome is settled, false that the child is still running.
bool Reap(pid_t pid, SpawnResult& result) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {  // not our child to wait for (SIGCHLD ignored): no status exists
    result.outcome = SpawnOutcome::kStartFailed;
    result.error = errno;
    return true;
  }
  if (done != pid) return false;
  if (WIFSIGNALED(status)) {
    result.outcome = SpawnOutcome::kSignalled;
    result.signal_number = WTERMSIG(status);
  } else {
    result.outcome = SpawnOutcome::kExited;
    result.exit_status = WEXITSTATUS(status);
  }
  return true;
}

// Call this only before the child has been reaped: until then its id cannot be given to another
// process. The group id equals the child's pid, hence the negative number. The wait that follows
// leaves no zombie behind.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Holds the spawn settings for one launch and frees them on every way out. Copying is barred
// because two copies would destroy the same settings twice.
struct Attributes {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;

  explicit Attributes(int input_fd) {
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The handling of these two signals cannot be changed, so they stay out of the set to reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The values set above take effect only with their flags.
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 survives exec although the original is close-on-exec. It must come
    // before the closing of descriptors from 3 upwards, which would take the original away.
    posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  }
  ~Attributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// Gives the pid, or -1 with outcome and error filled in. The string vectors must live until the
// spawn call returns, as argv and envp point into them.
pid_t Start(const SpawnRequest& request, int input_fd, SpawnResult& result) {
  std::vector<std::string> arguments = request.arguments;
  if (arguments.empty()) arguments.push_back(request.program);
  std::vector<std::string> environment = BuildEnvironment(request.environment);
  std::vector<char*> argv = PointerVector(arguments);
  std::vector<char*> envp = PointerVector(environment);
  Attributes attributes(input_fd);
  pid_t pid = 0;
  // The posix_spawn functions return the error number instead of setting errno.
  const int error =
      request.search_path
          ? ::posix_spawnp(&pid, request.program.c_str(), &attributes.actions,
                           &attributes.attributes, argv.data(), envp.data())
          : ::posix_spawn(&pid, request.program.c_str(), &attributes.actions,
                          &attributes.attributes, argv.data(), envp.data());
  if (error == 0) return pid;
  result.outcome = error == ENOENT ? SpawnOutcome::kNotFound : SpawnOutcome::kStartFailed;
  result.error = error;
  return -1;
}

// The result suits poll: -1 waits without limit. Parts of a millisecond are cut off, so 0.4 ms
// left gives 0 and counts as time-out.
int RemainingMs(const SpawnRequest& request, Clock::time_point deadline) {
  if (request.timeout.count() <= 0) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Feeds standard input and waits for the end or the deadline.
void Supervise(const SpawnRequest& request, pid_t pid, UniqueFd input_fd, SpawnResult& result) {
  const Clock::time_point deadline = Clock::now() + request.timeout;
  const UniqueFd process_fd(OpenProcessDescriptor(pid));
  std::size_t offset = 0;
  if (!FeedInput(input_fd.get(), request.standard_input, offset)) input_fd.reset();
  for (;;) {
    // Reaped before the deadline is checked, so a program that has just ended keeps its real
    // status even when the time is up.
    if (Reap(pid, result)) break;
    int wait_ms = RemainingMs(request, deadline);
    if (wait_ms == 0) {
      KillGroup(pid);
      result.outcome = SpawnOutcome::kTimedOut;
      break;
    }
    // Nothing would wake poll at the child's end here, so the sleep is capped; a shorter remaining
    // time is kept.
    if (!process_fd.valid() && (wait_ms < 0 || wait_ms > kFallbackPollMs)) {
      wait_ms = kFallbackPollMs;
    }
    pollfd watched[2] = {{process_fd.get(), POLLIN, 0}, {input_fd.get(), POLLOUT, 0}};
    ::poll(watched, 2, wait_ms);  // negative descriptors are skipped
    // When the reader is gone, poll reports an error event; FeedInput then meets EPIPE and the
    // pipe is closed, which keeps this loop from spinning.
    if (input_fd.valid() && watched[1].revents != 0 &&
        !FeedInput(input_fd.get(), request.standard_input, offset)) {
      input_fd.reset();
    }
  }
}

}  // namespace

SpawnResult RunProcess(const SpawnRequest& request) {
  SpawnResult result;
  int input[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray
  // write end would hold back end of file.
  if (::pipe2(input, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  UniqueFd read_end(input[0]);
  UniqueFd write_end(input[1]);
  const pid_t pid = Start(request, read_end.get(), result);
  // If our read end stayed open, writing after the child's exit would never report a broken pipe.
  read_end.reset();  // the child holds its own copy
  if (pid < 0) return result;
  ::fcntl(write_end.get(), F_SETFL, ::fcntl(write_end.get(), F_GETFL) | O_NONBLOCK);
  Supervise(request, pid, std::move(write_end), result);
  return result;
}

}  // namespace Zephorama::platform
