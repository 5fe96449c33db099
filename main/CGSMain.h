#pragma once
// Start-up services used before the core exists: the environment check, the
// fixed paths, the log folder and logs, and standard-error redirection.
#include <cstdint>
#include <ctime>
#include <string>

#include "main/GSInitSettings.h"

namespace Zephorama::GAMESERVER {

class CGSMain {
 public:
  // Writes a debugger line when the processor is a Xeon E model.
  static void InitEnv();
  static bool IsXeonEBrand(const std::string& brand);
};

// The executable's folder with a trailing '/'; the configuration folder
// ("<exe dir>config/"); the option file in it; the container file
// ("C:\qz-config\container_config.xml" below the system root). Each is
// computed on the first call and kept for the life of the process.
std::string GetExeDir();
std::string GetConfigDir();
std::string GetOptionXmlPath();
std::string GetContainerConfigPath();

// Where InitLogs puts the logs.
struct LogLayout {
  std::string folder;       // <base>/<local YYYYMMDD>/<container id>
  std::string runtime_log;  // <folder>/ZEBID<id>-<UTC %Y%m%d-%H%M%S>.log
  std::string rtc_log;      // <folder>/RTC-<UTC %Y%m%d-%H%M%S>.log
};

// The base folder of the logs: <exe folder>/log for an empty logdir,
// <exe folder>/<logdir> for a relative one, logdir otherwise. Agents started
// with the same logdir share it, whatever their day and container.
std::string LogBaseFolder(const std::string& logdir);

// The layout for a start at `now`. The base folder is <exe folder>/log for an
// empty logdir, <exe folder>/<logdir> for a relative one, logdir otherwise.
LogLayout MakeLogLayout(const std::string& logdir, std::int64_t container_id, std::time_t now);

enum class LogSetup {
  kReady,     // in the folder of logdir
  kFellBack,  // in the "log" folder beside the executable (logged as a warning)
  kFailed,    // no folder could be made: no log, the reason is on stderr
};

// Creates the log folder, starts the runtime log (module "zeb-x86", context
// cid = container id) and the RTC log, and replaces logdir with the folder.
// When the folder cannot be created the logs go to the layout of an empty
// logdir (the "log" folder beside the executable); when that fails too,
// nothing is started and logdir is left as it is.
LogSetup InitLogs(std::string& logdir, std::int64_t container_id);

// Sends stderr to "<redirect_stderr_to_path>.<container id>" (emptied) when
// the path is set; a failure is logged as a warning and stderr stays.
void RedirectStderr(const LogOutputCfg& log_output, std::int64_t container_id);

// "<product version>(<file description>)" of the running executable; "()"
// when that information cannot be read.
std::string GetExeVersionString();

// Joins name to folder with one '/' (an absolute name replaces the folder)
// and resolves "." and ".." steps lexically; empty when the result is too
// long for a path.
std::string CombinePath(const std::string& folder, const std::string& name);

}  // namespace Zephorama::GAMESERVER
