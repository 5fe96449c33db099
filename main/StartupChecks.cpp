/*
 * Holds the start-up decisions and the texts that report them, mostly as functions of their
 * arguments alone. ExecutableAheadOfClock is the exception: it reads the executable's file time
 * and the system clock and passes both to ClockGuardTrips.
 */
#include "main/StartupChecks.h"

#include <boost/format.hpp>

#include "platform/file_time.h"
#include "platform/system_paths.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::uint64_t kTicksPerMicrosecond = 10;
constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
constexpr std::uint64_t kSecondsPerDay = 86400;
constexpr std::uint64_t kRefusedDays = 2;

}  // namespace

bool StartParamsAcceptable(bool parsed, const StartParams& params) {
  if (!parsed || !params.addonparam.empty()) return false;
  // -1 is the initial value in StartParams and stands for an option not given, so an explicit -1
  // is refused as well; the same holds for container_id below.
  if (params.start_mode != "START_IDLE" && params.game == -1) return false;
  if (params.container_id == -1) return false;
  if (!params.playeraccount.empty() || !params.playerpwd.empty()) return false;
  if (params.proc_mode != "PROC_NORMAL" && params.proc_mode != "PROC_VM") return false;
  if (params.start_mode != "START_GAME" && params.start_mode != "START_AUTO_LOGIN" &&
      params.start_mode != "START_IDLE") {
    return false;
  }
  return params.inputdevice == 0 || params.inputdevice == 1;
}

bool ClockGuardTrips(std::uint64_t last_write_local_ticks, std::uint64_t now_utc_ticks) {
  // Also keeps the unsigned subtraction below from wrapping when the file is older than the clock.
  if (now_utc_ticks >= last_write_local_ticks) return false;
  // Each division drops the remainder, so only whole days count: 47 hours ahead gives 1 and
  // passes, 48 hours gives 2 and trips. A local time 8 hours ahead of UTC adds less than a day by
  // itself.
  const std::uint64_t days = (last_write_local_ticks - now_utc_ticks) / kTicksPerMicrosecond /
                             kMicrosecondsPerSecond / kSecondsPerDay;
  return days >= kRefusedDays;
}

bool ExecutableAheadOfClock() {
  const std::optional<std::uint64_t> written =
      platform::FileLastWriteLocalTicks(platform::ExecutablePath().string());
  // An unreadable file time ends the test here, before the empty optional would be dereferenced.
  return written && ClockGuardTrips(*written, platform::SystemTimeUtcTicks());
}

int ExitCodeForStartupFailure(std::int32_t code) {
  if (code == 68) return kExitStartError;
  if (code == 66) return kExitOptionFileError;
  return kExitGeneralFailure;
}

std::string DescribeInitParam(const GSInitParam& param) {
  return "ZEB Info, ZEB ID: " + std::to_string(param.container_id) +
         ",Start mode: " + std::to_string(param.start_mode) +
         ",Is in VM: " + (param.is_in_vm ? "1" : "0") + ",Desktop:" + param.gsdesktop;
}

std::string DescribeOpenFilesLimit(const platform::OpenFilesRaise& raise) {
  const std::string limit = "open files limit: " + std::to_string(raise.after.soft);
  // Checked before the comparison below, because a failed raise can also leave the soft limit
  // unchanged and would then read as "the hard limit".
  if (raise.error) {
    return limit + ", cannot be raised to the hard limit " + std::to_string(raise.before.hard) + ": " +
           raise.error.message();
  }
  if (raise.after.soft == raise.before.soft) return limit + " (the hard limit)";
  return limit + " (raised from " + std::to_string(raise.before.soft) + ")";
}

std::string ConsoleTitle(std::int64_t container_id) {
  return (boost::format("GameServer.exe: GSID=%1%") % container_id).str();
}

}  // namespace Zephorama::GAMESERVER
