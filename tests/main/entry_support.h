#pragma once
// Running the real agent executable as a child process: a private sandbox
// (the executable with config/option.xml and an RTC engine library beside it,
// a system root holding the container file, a log folder), standard input as
// a pipe, standard output and error in files, and bounded waits for log lines
// and the exit.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace zeb_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

// Generous bounds: the tests must pass on a loaded 2-core machine.
constexpr milliseconds kStartBound{30000};
constexpr milliseconds kExitBound{30000};

std::string SampleOptionText();
std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to);

// The RTC engine installed beside the sandbox's agent under the engine's file
// name: the agent loads whatever library stands there, so a test chooses its
// engine by what it installs (none: start-up must fail).
enum class SandboxEngine { kLoopback, kWebrtc, kNone };

class AgentSandbox {
 public:
  // With `copy_executable` the executable is a private copy (its file times
  // may be changed); otherwise a hard link where the file system allows it.
  explicit AgentSandbox(bool copy_executable = false, SandboxEngine engine = SandboxEngine::kLoopback);
  AgentSandbox(const AgentSandbox&) = delete;
  AgentSandbox& operator=(const AgentSandbox&) = delete;

  const fs::path& folder() const { return folder_.path(); }
  fs::path Executable() const { return folder() / "bin" / "GameServer"; }
  fs::path OptionFile() const { return folder() / "bin" / "config" / "option.xml"; }
  fs::path Root() const { return folder() / "root"; }
  fs::path LogBase() const { return folder() / "logs"; }

  void WriteOption(const std::string& text) const;
  // Every runtime log under the log base, joined.
  std::string RuntimeLog() const;
  bool WaitForLog(const std::string& text, milliseconds bound = kStartBound) const;

 private:
  TempFolder folder_{"zeb-agent"};
};

struct ExitStatus {
  bool ended = false;      // within the bound
  bool exited = false;     // by exit (not by a signal)
  int code = -1;           // exit status (0..255) when exited
  int signal_number = 0;   // when ended by a signal
};

// Standard streams and start-up that differ from the usual ones.
struct AgentLaunch {
  std::vector<int> closed;  // standard descriptors closed in the child
  int output = -1;          // becomes standard output instead of the file
  int error = -1;           // becomes standard error instead of the file
  // A program (with its arguments) started instead of the agent, which gets
  // the agent's command line after them; pid() is then the launcher's.
  std::vector<std::string> launcher;
};

class AgentProcess {
 public:
  // Starts the sandbox's executable with `args`; the environment is ours
  // with ZEB_SYSTEM_ROOT set to the sandbox root, TZ=UTC and no DISPLAY,
  // plus `env`.
  // Standard error is a file, or with `stderr_room` >= 0 a pipe that is
  // filled beforehand so that only that many bytes fit (see StderrPipe).
  AgentProcess(const AgentSandbox& sandbox, const std::vector<std::string>& args,
               const Env& env = {}, int stderr_room = -1);
  AgentProcess(const AgentSandbox& sandbox, const std::vector<std::string>& args,
               const Env& env, const AgentLaunch& launch);
  ~AgentProcess();  // kills a child still running
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  void WriteInput(const std::string& text) const;
  void CloseInput();
  void Signal(int signal_number) const;
  ExitStatus WaitExit(milliseconds bound = kExitBound);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;  // the file form only
  bool WaitForStdout(const std::string& text, milliseconds bound = kStartBound) const;
  // Read end of the stderr pipe (with stderr_room only).
  int StderrPipe() const { return stderr_read_; }

 private:
  void Spawn(const AgentSandbox& sandbox, const std::vector<std::string>& args, const Env& env,
             const AgentLaunch& launch, int stderr_room);

  fs::path out_path_;
  fs::path err_path_;
  pid_t pid_ = -1;
  int input_write_ = -1;
  int stderr_read_ = -1;
  bool reaped_ = false;
};

// The common idle start: START_IDLE, PROC_NORMAL, the container id and the
// sandbox's log base.
std::vector<std::string> IdleArgs(const AgentSandbox& sandbox, long long container_id);

}  // namespace zeb_test
