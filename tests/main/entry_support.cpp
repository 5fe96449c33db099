/*
 * Builds a private folder tree for an agent, starts the executable in it as a child and lets a
 * test watch and end that child. AgentSandbox lays out the files in its constructor, and each
 * AgentProcess puts its output files in the same folder. Spawn joins the sandbox paths, the
 * arguments and a rebuilt environment, and leaves pid_ at -1 on failure, which Signal, Running,
 * WaitExit and the destructor test first. The waits poll log files, output files or waitpid
 * through WaitUntil, and reaped_ records that the exit status has been collected.
 */
#include "entry_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "libs/rtc_engine/RtcEngine.h"
#include "test_support.h"

extern char** environ;

namespace zeb_test {

namespace {

// Shared by the processes a test program starts, so two agents in one sandbox get different output
// files. One agent takes two numbers, for example stdout-0 and stderr-1.
std::atomic<int> sandbox_counter{0};

void LinkOrCopy(const fs::path& from, const fs::path& to, bool copy) {
  std::error_code error;
  if (!copy) {
    // A hard link fails across file systems; the error code swallows that and the copy below takes
    // over, which throws if it fails too.
    fs::create_hard_link(from, to, error);
    if (!error) return;
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The map keeps one value per name, so a later step wins: `extra` comes last and can replace
// ZEB_SYSTEM_ROOT or TZ and bring DISPLAY back.
std::vector<std::string> ChildEnvironment(const AgentSandbox& sandbox, const Env& extra) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  values["ZEB_SYSTEM_ROOT"] = sandbox.Root().string();
  values["TZ"] = "UTC";
  // No screen unless the test gives one (its own Xvfb): the agent must not
  // reach the desktop the tests happen to run on.
  values.erase("DISPLAY");
  for (const auto& [name, value] : extra) values[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : values) result.push_back(name + "=" + value);
  return result;
}

// Fills the pipe until only `room` bytes fit. The flags belong to the open
// pipe, which the child shares, so blocking mode is restored afterwards.
bool FillPipe(int fd, int room) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  // Also catches a failed fcntl, which returns -1. For a capacity of 65536 and a room of 300 the
  // filler below is 65236 bytes.
  if (capacity <= room) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string filler(static_cast<std::size_t>(capacity - room), 'x');
  // Non-blocking mode turns a pipe with less space than expected into a short write and a false
  // result, where a blocking write would hang the test.
  const ssize_t written = ::write(fd, filler.data(), filler.size());
  ::fcntl(fd, F_SETFL, flags);
  return written == static_cast<ssize_t>(filler.size());
}

// The pointers lead into `texts`, which must stay alive and unchanged until the spawn; the closing
// null marks the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string SampleOptionText() { return ReadFile(SampleOptionFile()); }

std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

AgentSandbox::AgentSandbox(bool copy_executable, SandboxEngine engine) {
  fs::create_directories(folder() / "bin" / "config");
  fs::create_directories(Root() / "qz-config");
  fs::create_directories(LogBase());
  LinkOrCopy(ZEB_GAMESERVER_PATH, Executable(), copy_executable);
  const fs::path engine_file = Executable().parent_path() / kRtcEngineLibraryName;
  if (engine == SandboxEngine::kLoopback) LinkOrCopy(ZEB_RTC_LOOPBACK_PATH, engine_file, false);
  if (engine == SandboxEngine::kWebrtc) LinkOrCopy(ZEB_RTC_WEBRTC_PATH, engine_file, false);
  fs::copy_file(SampleOptionFile(), OptionFile());
  fs::copy_file(SampleContainerFile(), Root() / "qz-config" / "container_config.xml");
  // The indexer link needs its two addresses; nothing listens on them, so
  // the link keeps waiting to reconnect while the tests run.
  const fs::path key = Root() / "etc" / "registry" / "HKLM" / "SOFTWARE" / "zephorama";
  fs::create_directories(key);
  WriteFile(key / "indexer.sz", "ws://127.0.0.1:9/");
  WriteFile(key / "refresh_token.sz", "http://127.0.0.1:9/token");
}

void AgentSandbox::WriteOption(const std::string& text) const { WriteFile(OptionFile(), text); }

std::string AgentSandbox::RuntimeLog() const {
  std::string log;
  std::error_code error;
  // With the error code, a log folder that cannot be opened gives an empty text. The folder order
  // is unspecified, so lines from different files have no fixed order in the result.
  for (const auto& entry : fs::recursive_directory_iterator(LogBase(), error)) {
    if (entry.path().filename().string().rfind("ZEBID", 0) == 0) log += ReadFile(entry.path());
  }
  return log;
}

bool AgentSandbox::WaitForLog(const std::string& text, milliseconds bound) const {
  return WaitUntil([&] { return RuntimeLog().find(text) != std::string::npos; }, bound);
}

std::vector<std::string> IdleArgs(const AgentSandbox& sandbox, long long container_id) {
  return {"--start_mode", "START_IDLE", "--proc_mode", "PROC_NORMAL", "--container_id",
          std::to_string(container_id), "--logdir", sandbox.LogBase().string()};
}

AgentProcess::AgentProcess(const AgentSandbox& sandbox, const std::vector<std::string>& args,
                           const Env& env, int stderr_room)
    : out_path_(sandbox.folder() / ("stdout-" + std::to_string(sandbox_counter++))),
      err_path_(sandbox.folder() / ("stderr-" + std::to_string(sandbox_counter++))) {
  Spawn(sandbox, args, env, AgentLaunch{}, stderr_room);
}

AgentProcess::AgentProcess(const AgentSandbox& sandbox, const std::vector<std::string>& args,
                           const Env& env, const AgentLaunch& launch)
    : out_path_(sandbox.folder() / ("stdout-" + std::to_string(sandbox_counter++))),
      err_path_(sandbox.folder() / ("stderr-" + std::to_string(sandbox_counter++))) {
  Spawn(sandbox, args, env, launch, -1);
}

void AgentProcess::Spawn(const AgentSandbox& sandbox, const std::vector<std::string>& args,
                         const Env& env, const AgentLaunch& launch, int stderr_room) {
  const bool stderr_pipe = stderr_room >= 0;
  int input[2];
  int error_pipe[2] = {-1, -1};
  // Close-on-exec keeps the original ends out of the child, which gets just the dup2 copy of the
  // read end. A write end held by the child would keep its input from ending after CloseInput.
  if (::pipe2(input, O_CLOEXEC) != 0) return;
  if (stderr_pipe &&
      (::pipe2(error_pipe, O_CLOEXEC) != 0 || !FillPipe(error_pipe[1], stderr_room))) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  if (launch.output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, launch.output, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (stderr_pipe) {
    posix_spawn_file_actions_adddup2(&actions, error_pipe[1], STDERR_FILENO);
  } else if (launch.error >= 0) {
    posix_spawn_file_actions_adddup2(&actions, launch.error, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The actions run in the order added, so a descriptor closed here stays closed; before the
  // redirections it would be opened again.
  for (int fd : launch.closed) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> argv_texts = launch.launcher;
  argv_texts.push_back(sandbox.Executable().string());
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = ChildEnvironment(sandbox, env);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);
  // Signals start as for a process started from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  // Blocked and ignored signals survive exec. The empty mask and the default actions below stop
  // the test runner's own settings from deciding how the child reacts.
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN}) {
    sigaddset(&defaults, number);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (::posix_spawnp(&pid_, argv_texts[0].c_str(), &actions, &attributes, argv.data(),
                     envp.data()) != 0) {
    // After a failed spawn the value written to pid_ is unspecified, so it is set back to "not
    // started".
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  input_write_ = input[1];
  if (stderr_pipe) {
    ::close(error_pipe[1]);
    stderr_read_ = error_pipe[0];
  }
}

AgentProcess::~AgentProcess() {
  // Once the child is reaped its pid may belong to another process, so it must not be killed here.
  // The waitpid after the kill leaves no zombie behind.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseInput();
  if (stderr_read_ >= 0) ::close(stderr_read_);
}

void AgentProcess::WriteInput(const std::string& text) const {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(input_write_, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void AgentProcess::CloseInput() {
  if (input_write_ >= 0) ::close(input_write_);
  // Marks the pipe as closed, so that the destructor's second call does not close a descriptor
  // that has since been given the same number.
  input_write_ = -1;
}

void AgentProcess::Signal(int signal_number) const {
  // kill with -1 would signal every process we may reach, so a child that never started must be
  // skipped.
  if (pid_ > 0) ::kill(pid_, signal_number);
}

bool AgentProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be collected, so WaitExit still gets its status afterwards.
  // With WNOHANG, si_pid stays 0 while the child runs.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

ExitStatus AgentProcess::WaitExit(milliseconds bound) {
  ExitStatus status;
  // The status can be collected once. A further call after success returns the defaults, with
  // `ended` false, while a call after a timeout may try again.
  if (pid_ <= 0 || reaped_) return status;
  int raw = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, bound);
  if (!ended) return status;
  reaped_ = true;
  status.ended = true;
  status.exited = WIFEXITED(raw);
  // Just the low eight bits of the exit value arrive: -2 is seen as 254.
  if (status.exited) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal_number = WTERMSIG(raw);
  return status;
}

std::string AgentProcess::Stdout() const { return ReadFile(out_path_); }
std::string AgentProcess::Stderr() const { return ReadFile(err_path_); }

bool AgentProcess::WaitForStdout(const std::string& text, milliseconds bound) const {
  return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, bound);
}

}  // namespace zeb_test
