#pragma once
// The messages on the private link between the agent and the game process
// monitor, and the monitor's command line options. The monitor receives the
// link as descriptor 3 and the process list block as descriptor 4.

namespace Zephorama::GAMESERVER::monitorlink {

// Monitor to agent.
constexpr const char* kReady = "ready";
constexpr const char* kGamesExited = "games-exited";
// Agent to monitor: "watch <pid>" adds the game process itself; "stop" ends
// the monitor.
constexpr const char* kWatchPrefix = "watch ";
constexpr const char* kStop = "stop";

constexpr int kLinkDescriptor = 3;
constexpr int kListDescriptor = 4;

constexpr const char* kProgramName = "GameProcessMonitor";

// The monitor's exit status after a stop request or a termination.
constexpr int kStoppedExitCode = 1;

}  // namespace Zephorama::GAMESERVER::monitorlink
