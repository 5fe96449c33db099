#pragma once
// Immediate termination of the process: no destructor and no exit handler
// runs. Exit codes are the process's exit status, so -1..-4 arrive as 255..252.
#include <chrono>
#include <functional>

namespace Zephorama::platform {

[[noreturn]] void TerminateProcessNow(int exit_code);

// Runs `work` on a helper thread and waits for it at most `max_wait`; true
// when it finished in time. Work that hangs (a full pipe, a stuck disk) is
// left to the process's end, which must follow soon.
bool RunForAtMost(std::function<void()> work, std::chrono::milliseconds max_wait);

// Runs `flush` (writing out queued log records) on a helper thread, waits for
// it at most `max_wait`, then terminates with the exit code. A flush that
// hangs on a dead disk cannot keep the process alive.
[[noreturn]] void TerminateProcessAfterFlush(int exit_code, std::function<void()> flush,
                                             std::chrono::milliseconds max_wait);

}  // namespace Zephorama::platform
