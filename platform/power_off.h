#pragma once
// Switching the host off at once, for a session whose host is not reused.
// The command runs from an argument vector, never through a shell.
namespace Zephorama::platform {

enum class PowerOffResult { kRequested, kFailed };

// Flushes the process's output streams and asks the system to power off now.
PowerOffResult PowerOffHost();

}  // namespace Zephorama::platform
