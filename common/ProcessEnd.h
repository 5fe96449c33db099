#pragma once
// Ending the process so that the line explaining the exit reaches the log.

namespace Zephorama::GAMESERVER {

// At a clean end (exit code 0) removes the shared names the process created;
// then writes out the queued log records (waiting at most 3 s for a stuck
// disk) and terminates the process at once with `exit_code`.
[[noreturn]] void TerminateAfterLogFlush(int exit_code);

}  // namespace Zephorama::GAMESERVER
