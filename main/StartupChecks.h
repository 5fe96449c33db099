#pragma once
// The decisions of the start-up sequence: which start options are accepted,
// when the clock guard refuses to run, and which exit code a failure maps to.
#include <cstdint>
#include <string>

#include "main/GSInitParam.h"
#include "main/StartParams.h"
#include "platform/open_files_limit.h"

namespace Zephorama::GAMESERVER {

// Process exit codes.
constexpr int kExitNormal = 0;
constexpr int kExitAosInitFailed = 1;
constexpr int kExitGeneralFailure = -1;
constexpr int kExitBadStartParams = -2;
constexpr int kExitOptionFileError = -3;
constexpr int kExitStartError = -4;

// True when the parsed options allow a start: parsed, no addonparam,
// playeraccount or playerpwd, a game unless the mode is START_IDLE, a
// container id, a known process mode and start mode, input device 0 or 1.
bool StartParamsAcceptable(bool parsed, const StartParams& params);

// The clock guard: true when the executable's last write (local time) lies
// two whole days or more ahead of the system's UTC clock. Ticks of 100 ns.
bool ClockGuardTrips(std::uint64_t last_write_local_ticks, std::uint64_t now_utc_ticks);

// The same for the running executable; false when its entry cannot be read.
bool ExecutableAheadOfClock();

// The exit code for a failed core start: 68 -> -4, 66 -> -3, else -1.
int ExitCodeForStartupFailure(std::int32_t code);

// "ZEB Info, ZEB ID: 123,Start mode: 2,Is in VM: 0,Desktop:Default"
std::string DescribeInitParam(const GSInitParam& param);

// The start-up line on the open-files limit: "open files limit: 4096 (raised
// from 1024)", "open files limit: 4096 (the hard limit)", or, when it could
// not be raised, the limit left with the reason.
std::string DescribeOpenFilesLimit(const platform::OpenFilesRaise& raise);

// "GameServer.exe: GSID=123"
std::string ConsoleTitle(std::int64_t container_id);

}  // namespace Zephorama::GAMESERVER
