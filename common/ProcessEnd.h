#pragma once
// Ending the process so that the line explaining the exit reaches the log.

namespace Zephorama::GAMESERVER {

// Puts back what the process changed on the host for its time (the X
// server's key repeat, the lock keys); at a clean end (exit code 0) removes the shared
// names the process created; then writes out the queued log records (waiting at most 3 s for a stuck
// disk) and terminates the process at once with `exit_code`.
[[noreturn]] void TerminateAfterLogFlush(int exit_code);

// Writes out the queued log records as TerminateAfterLogFlush does, for an
// end that takes another road (the crash handler's); later records go
// straight to the files.
void FlushLogsBeforeEnd();

}  // namespace Zephorama::GAMESERVER
