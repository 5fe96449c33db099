#pragma once
// Console events as signals. Ctrl+C is SIGINT; closing the terminal is
// SIGHUP, and SIGTERM (the normal stop request) is treated the same way.
#include <functional>
#include <string_view>

namespace Zephorama::platform {

// Makes SIGINT write `message` to standard output and nothing else; the
// process goes on. The text must stay valid for the life of the process.
bool InstallInterruptMessage(std::string_view message);

// Ignores SIGPIPE for the whole process: a write to a pipe or socket whose
// reader is gone fails with EPIPE instead of ending the process (standard
// output or error may be such a pipe). Children started later get the
// default action back (see process_spawn).
bool IgnoreBrokenPipe();

// Runs `on_close` with the signal number on a thread of its own when SIGHUP
// or SIGTERM arrives (the signal handler only wakes that thread). Installed
// once per process; a second call fails.
bool WatchConsoleClose(std::function<void(int signal_number)> on_close);

}  // namespace Zephorama::platform
