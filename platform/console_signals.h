#pragma once
// Console events as signals. Ctrl+C is SIGINT; closing the terminal is
// SIGHUP, and SIGTERM (the normal stop request) is treated the same way.
#include <functional>
#include <string_view>

namespace Zephorama::platform {

// Makes SIGINT write `message` to standard output and nothing else; the
// process goes on. The text must stay valid for the life of the process.
bool InstallInterruptMessage(std::string_view message);

// Runs `on_close` with the signal number on a thread of its own when SIGHUP
// or SIGTERM arrives (the signal handler only wakes that thread). Installed
// once per process; a second call fails.
bool WatchConsoleClose(std::function<void(int signal_number)> on_close);

}  // namespace Zephorama::platform
