/*
 * Computes the fixed paths of the process and opens its logs, with stderr redirection beside them.
 * InitLogs drives the log part: it reads the clock once, has MakeLogLayout turn that moment into
 * names, creates the folder, then starts the runtime log before the RTC log. If the folder can't
 * be made it repeats the layout with an empty logdir. Failures come back as values or log lines,
 * and the fixed paths are cached in function-local statics.
 */
#include "main/CGSMain.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/FileVersionInfo.h"
#include "common/LogManager.h"
#include "common/LogMessage.h"
#include "common/RuntimeLog.h"
#include "common/SystemInfo.h"
#include "platform/debug_output.h"
#include "platform/stderr_redirect.h"
#include "platform/system_paths.h"

namespace Zephorama::GAMESERVER {

namespace fs = std::filesystem;

namespace {

constexpr int kLogWarning = 3;

// The folder with its parents; an existing folder is fine, anything else in
// its place is not.
std::error_code CreateFolder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  // is_directory reports its own failure through the same variable, so the last test of error
  // keeps that reason; not_a_directory is set just for a plain "no".
  if (!error && !fs::is_directory(folder, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  return error;
}

// The executable's folder without a trailing '/'.
std::string ExeFolder() { return platform::ExecutableFolder().string(); }

std::string LocalDateText(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so January (tm_mon 0) prints as "01".
  return fmt::format("{:04d}{:02d}{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void SetRuntimeContext(std::int64_t container_id) {
  const std::shared_ptr<BaseLog> log = LogManager::instance().GetRuntimeLog();
  if (!log) return;
  // The module name is set through RuntimeLog, hence the cast; a log of another type still gets
  // the container id below.
  if (auto* runtime = dynamic_cast<RuntimeLog*>(log.get())) runtime->SetModuleName("zeb-x86");
  // The context is read, changed and written back so that its other fields keep their values.
  LogContext context = log->GetContext();
  context.cid = container_id;
  log->SetContext(context);
}

}  // namespace

void CGSMain::InitEnv() {
  std::string brand;
  GetCpuBrandString(brand);
  if (IsXeonEBrand(brand)) platform::OutputDebugLine("[CGSMain::InitEnv] !!! Using Xeon E CPU");
}

bool CGSMain::IsXeonEBrand(const std::string& brand) {
  // A case-sensitive substring test: "Intel(R) Xeon(R) CPU E5-2680" matches, "Intel(R) Xeon(R)
  // Gold 6130" does not.
  return brand.find("Intel(R) Xeon(R) CPU E") != std::string::npos;
}

std::string GetExeDir() {
  static const std::string dir = ExeFolder() + "/";
  return dir;
}

std::string GetConfigDir() {
  static const std::string dir = GetExeDir() + "config/";
  return dir;
}

std::string GetOptionXmlPath() {
  static const std::string path = GetConfigDir() + "option.xml";
  return path;
}

std::string GetContainerConfigPath() {
  static const std::string path =
      platform::MapFixedWindowsPath("C:\\qz-config\\container_config.xml").string();
  return path;
}

std::string LogBaseFolder(const std::string& logdir) {
  if (logdir.empty()) return ExeFolder() + "/log";
  if (!platform::IsAbsolutePath(logdir)) return ExeFolder() + "/" + logdir;
  return logdir;
}

LogLayout MakeLogLayout(const std::string& logdir, std::int64_t container_id, std::time_t now) {
  LogLayout layout;
  layout.folder = LogBaseFolder(logdir) + "/" + LocalDateText(now) + "/" +
                  std::to_string(container_id);
  // The folder carries the local day and the file names the UTC time of the same moment, so the
  // two can differ by a day: at UTC+8, a start at 02:00 goes into the new day's folder with 180000
  // of the previous day in the file name.
  std::tm utc{};
  gmtime_r(&now, &utc);
  layout.runtime_log =
      fmt::format("{}/ZEBID{}-{:%Y%m%d-%H%M%S}.log", layout.folder, container_id, utc);
  layout.rtc_log = fmt::format("{}/RTC-{:%Y%m%d-%H%M%S}.log", layout.folder, utc);
  return layout;
}

LogSetup InitLogs(std::string& logdir, std::int64_t container_id) {
  const std::time_t now = std::time(nullptr);
  LogLayout layout = MakeLogLayout(logdir, container_id, now);
  const std::error_code error = CreateFolder(layout.folder);
  std::string fell_back_from;
  if (error) {
    const LogLayout fallback = MakeLogLayout("", container_id, now);
    // An empty logdir, or one naming the default folder, gives the same layout twice; the first
    // error is then reused instead of trying the same folder again.
    const std::error_code fallback_error =
        fallback.folder == layout.folder ? error : CreateFolder(fallback.folder);
    if (fallback_error) {
      platform::OutputDebugLine("[ZEB]Can not create log folder " + layout.folder + ": " +
                                error.message() + "; nor " + fallback.folder + ": " +
                                fallback_error.message());
      return LogSetup::kFailed;
    }
    // Built before layout is overwritten, and kept as text because no log has been started yet to
    // take the warning.
    fell_back_from = layout.folder + " (" + error.message() + ")";
    layout = fallback;
  }
  // The runtime log has to be started first: SetRuntimeContext fetches it from LogManager and
  // returns without doing anything when there is none.
  LogManager::instance().InitRuntimeLog(layout.runtime_log);
  SetRuntimeContext(container_id);
  LogManager::instance().InitRTCLog(layout.rtc_log);
  // From here logdir includes the day and container id, so passing it to InitLogs again would nest
  // a second pair below it.
  logdir = layout.folder;
  if (fell_back_from.empty()) return LogSetup::kReady;
  ZEB_LOG(kLogWarning) << "[InitLogs] log folder " << fell_back_from
                       << " can not be created, logs go to " << layout.folder;
  return LogSetup::kFellBack;
}

void RedirectStderr(const LogOutputCfg& log_output, std::int64_t container_id) {
  if (log_output.redirect_stderr_to_path.empty()) return;
  // The id suffix keeps containers with the same setting apart: "err" and container 7 give
  // "err.7".
  const std::string path =
      log_output.redirect_stderr_to_path + "." + std::to_string(container_id);
  const std::error_code error = platform::RedirectStandardError(path);
  if (error) {
    ZEB_LOG(kLogWarning) << "[RedirectStderr] can not redirect stderr to " << path << ": "
                         << error.message();
  }
}

std::string GetExeVersionString() {
  FileVersionInfo info;
  info.Load(platform::ExecutablePath().string());
  return WideToAnsi(info.GetProductVersion()) + "(" + WideToAnsi(info.GetFileDescription()) +
         ")";
}

std::string CombinePath(const std::string& folder, const std::string& name) {
  // Joining an empty name with operator/ would add a trailing separator ("/a" becomes "/a/"), so
  // the folder is taken alone.
  const fs::path joined = name.empty() ? fs::path(folder) : fs::path(folder) / name;
  std::string result = joined.lexically_normal().string();
  // Resolving a last ".." leaves a trailing separator the join did not have.
  const bool had_trailing = !joined.empty() && joined.string().back() == '/';
  // "/a" with "b/.." normalizes to "/a/" and is cut to "/a", while "/a" with "b/" keeps its
  // separator. The size test leaves the root "/" whole.
  if (!had_trailing && result.size() > 1 && result.back() == '/') result.pop_back();
  // PATH_MAX counts the terminating null, so the longest result has PATH_MAX - 1 characters.
  return result.size() < PATH_MAX ? result : std::string();
}

}  // namespace Zephorama::GAMESERVER
