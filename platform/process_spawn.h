#pragma once
// Starting a program with an argument vector (never through a shell), giving
// it data on standard input and waiting for it with an optional time limit.
// The program runs in a process group of its own, so that a time-out can end
// it together with everything it started.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace Zephorama::platform {

struct SpawnRequest {
  // A path, or (with search_path) a bare name looked up on PATH.
  std::string program;
  bool search_path = false;
  std::vector<std::string> arguments;  // argv, argv[0] included
  // Added to (or replacing in) the environment the program inherits.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string standard_input;           // written, then the pipe is closed
  std::chrono::milliseconds timeout{0};  // 0: wait without limit
};

enum class SpawnOutcome {
  kExited,       // exit_status holds the status
  kSignalled,    // signal_number ended it
  kTimedOut,     // the time limit passed; its process group was killed
  kNotFound,     // the program file does not exist (or is not on PATH)
  kStartFailed,  // any other start failure, or no status to wait for; error holds errno
};

struct SpawnResult {
  SpawnOutcome outcome = SpawnOutcome::kStartFailed;
  int exit_status = 0;
  int signal_number = 0;
  int error = 0;
};

// Blocks the calling thread until the program ends or the time limit passes.
// The program gets default signal handling, an empty signal mask and no
// descriptor of ours besides standard input, output and error.
SpawnResult RunProcess(const SpawnRequest& request);

}  // namespace Zephorama::platform
