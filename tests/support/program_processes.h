#pragma once
// Ends the processes that run one program file of a test (a game the agent
// leaves running when it ends), matched by the program file itself so that
// processes of neighbouring tests with the same name are left alone.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process_snapshot.h"
#include "wait_until.h"

namespace zeb_test {

// Sends SIGTERM to every live process running `program` and waits (bounded)
// until none is left; true when none is.
inline bool EndProgramProcesses(const std::filesystem::path& program,
                                std::chrono::milliseconds limit = kPatience) {
  const auto running = [&](bool signal_them) {
    bool any = false;
    for (const auto& entry : Zephorama::platform::SnapshotProcesses()) {
      if (entry.Ended()) continue;
      std::error_code error;
      const std::filesystem::path exe =
          std::filesystem::read_symlink("/proc/" + std::to_string(entry.pid) + "/exe", error);
      if (error || exe != program) continue;
      any = true;
      if (signal_them) ::kill(entry.pid, SIGTERM);
    }
    return any;
  };
  running(true);
  return WaitUntil([&] { return !running(false); }, limit);
}

}  // namespace zeb_test
