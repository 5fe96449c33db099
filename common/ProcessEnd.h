#pragma once
// Ending the process so that the line explaining the exit reaches the log.

namespace Zephorama::GAMESERVER {

// Writes out the queued log records (waiting at most 3 s for a stuck disk),
// then terminates the process at once with `exit_code`.
[[noreturn]] void TerminateAfterLogFlush(int exit_code);

}  // namespace Zephorama::GAMESERVER
