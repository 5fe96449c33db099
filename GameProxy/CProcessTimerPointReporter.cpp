/*
 * Watches for configured processes and windows to appear and go, and hands each such event as a
 * small JSON text to a callback. SetProcessJsonString builds the watch lists and has to come
 * before StartMonitor, which starts two sources: a process monitor that feeds ProcessNotify, and a
 * thread that polls for windows. Both work under notify_lock_ on the lists and on the records of
 * what has been found. Watching ends on a stop request, at the time limit, or when an entry marked
 * end_check is found.
 */
#include "GameProxy/CProcessTimerPointReporter.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/debug_output.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::int32_t kMillisecondsPerMinute = 60000;
// Longer status lines are cut by snprintf, not overrun.
constexpr std::size_t kStatusLineBytes = 512;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
std::int32_t Clamp32(long long value) {
  return static_cast<std::int32_t>(std::clamp<long long>(value, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max()));
}

// A number given as a JSON number or as a numeric text; other texts are 0.
std::int32_t IntValue(const Json::Value& value) {
  if (value.isString()) {
    const std::string text = value.asString();
    errno = 0;
    // Leading digits are enough, so "12ms" gives 12. A text beyond the range of long long
    // saturates there first and is then clamped to 32 bits.
    const long long number = std::strtoll(text.c_str(), nullptr, 10);
    return Clamp32(number);
  }
  if (value.isBool()) return value.asBool() ? 1 : 0;
  // An integral value that does not fit int64 can only be a large positive one, so it takes the
  // maximum.
  if (value.isIntegral()) return value.isInt64() ? Clamp32(value.asInt64()) : std::numeric_limits<std::int32_t>::max();
  if (value.isDouble()) {
    const double number = value.asDouble();
    // Only NaN differs from itself; it has to be caught here because converting it to an integer
    // is undefined.
    if (!(number == number)) return 0;
    // Clamped before the cast, since converting an out-of-range double is undefined too. Fractions
    // are cut: 2.7 gives 2.
    return Clamp32(static_cast<long long>(std::clamp(number, -2147483648.0, 2147483647.0)));
  }
  return 0;
}

// A key set to null counts as absent, so its default applies. The value passed in must be a JSON
// object.
bool Given(const Json::Value& object, const char* key) { return object.isMember(key) && !object[key].isNull(); }

std::string TextValue(const Json::Value& object, const char* key) {
  if (!Given(object, key)) return {};
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : value.toStyledString();
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A watched window found (`found`) or gone.
ProcessReportFields WindowReport(const WindowWatchEntry& entry, bool found, std::int64_t time) {
  ProcessReportFields fields;
  fields.process = entry.process;
  fields.window_class = entry.window_class;
  fields.window_name = entry.title;
  fields.main = entry.main;
  fields.created = found;
  fields.process_report = false;
  fields.time = time;
  return fields;
}

// A watched process started (`created`) or ended.
ProcessReportFields ProcessReport(const ProcessWatchEntry& entry, bool created, std::int64_t time) {
  ProcessReportFields fields;
  fields.process = entry.name;
  fields.main = entry.main;
  fields.created = created;
  fields.process_report = true;
  fields.time = time;
  return fields;
}

}  // namespace

CProcessTimerPointReporter::CProcessTimerPointReporter() : CProcessTimerPointReporter(Options{}) {}

CProcessTimerPointReporter::CProcessTimerPointReporter(Options options)
    : options_(std::move(options)), monitor_(options_.monitor) {}

CProcessTimerPointReporter::~CProcessTimerPointReporter() {
  // Both sources are stopped before the lock is taken, because their handlers take it as well;
  // waiting for them while holding it could hang.
  StopCheckThread();
  monitor_.Stop();
  std::lock_guard<std::mutex> guard(notify_lock_);
  processes_.clear();
  windows_.clear();
  running_.clear();
  found_windows_.clear();
  configured_ = false;
}

// Written by hand so that the keys keep this order; a Json::Value object would sort them. Every
// value is a quoted string, flags and time included, as in "main":"1".
std::string CProcessTimerPointReporter::ReportText(const ProcessReportFields& fields) {
  const std::pair<const char*, std::string> pairs[] = {
      {"process", fields.process},
      {"wndClass", fields.window_class},
      {"wndName", fields.window_name},
      {"main", fields.main ? "1" : "0"},
      {"isCreate", fields.created ? "1" : "0"},
      {"proc_report", fields.process_report ? "1" : "0"},
      {"time", std::to_string(fields.time)},
  };
  std::string text = "{\n";
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    text += Json::valueToQuotedString(pairs[i].first);
    text += ':';
    text += Json::valueToQuotedString(pairs[i].second.c_str());
    text += i + 1 < std::size(pairs) ? ",\n" : "\n}";
  }
  return text;
}

bool CProcessTimerPointReporter::SetProcessJsonString(const std::string& text) {
  std::lock_guard<std::mutex> guard(notify_lock_);
  // The old lists and findings go before parsing, so a text that fails to parse leaves nothing to
  // watch.
  processes_.clear();
  windows_.clear();
  running_.clear();
  found_windows_.clear();
  config_text_ = text;

  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  std::istringstream stream(text);
  if (!Json::parseFromStream(builder, stream, &root, &errors) || !root.isObject()) {
    ZEB_LOG(loglevel::kError) << "[CProcessStartupPreporter::SetProcessJsonString] Parse json failed.:" << text;
    return false;
  }
  // Without a frequency the period from an earlier configuration stays; either way it is raised to
  // the minimum below.
  if (Given(root, "frequency")) check_period_ms_ = IntValue(root["frequency"]);
  std::int32_t minutes = Given(root, "stopminutes") ? IntValue(root["stopminutes"]) : kDefaultWatchMinutes;
  // A missing or zero duration means the default, while a negative one is raised by the clamp: -5
  // becomes 1 minute, stored as 60000 ms.
  if (minutes == 0) minutes = kDefaultWatchMinutes;
  report_running_ = Given(root, "checkstartup") ? IntValue(root["checkstartup"]) : 0;
  // End checks are off unless the configuration sets skipEndcheck to 0; until then an entry's
  // endcheck is ignored. This has to be read before the lists, whose loops depend on it.
  skip_end_check_ = Given(root, "skipEndcheck") ? IntValue(root["skipEndcheck"]) != 0 : true;
  check_period_ms_ = std::max(check_period_ms_, kMinCheckPeriodMs);
  // Clamped so that the conversion to milliseconds cannot overflow.
  minutes = std::clamp(minutes, 1, kMaxWatchMinutes);
  watch_time_ms_ = minutes * kMillisecondsPerMinute;

  const Json::Value& procs = root["proc"];
  for (Json::ArrayIndex i = 0; procs.isArray() && i < procs.size(); ++i) {
    const Json::Value& item = procs[i];
    if (!item.isObject()) continue;
    ProcessWatchEntry entry;
    // Lower-cased because ProcessNotify compares it with a lower-cased name. Window classes and
    // titles keep their case.
    entry.name = Lower(TextValue(item, "name"));
    if (!skip_end_check_ && Given(item, "endcheck")) entry.end_check = IntValue(item["endcheck"]) != 0;
    if (Given(item, "main")) entry.main = IntValue(item["main"]) != 0;
    processes_.push_back(entry);
  }
  const Json::Value& wnds = root["wnd"];
  for (Json::ArrayIndex i = 0; wnds.isArray() && i < wnds.size(); ++i) {
    const Json::Value& item = wnds[i];
    if (!item.isObject()) continue;
    WindowWatchEntry entry;
    entry.window_class = TextValue(item, "class");
    entry.title = TextValue(item, "title");
    entry.process = TextValue(item, "process");
    if (!skip_end_check_ && Given(item, "endcheck")) entry.end_check = IntValue(item["endcheck"]) != 0;
    if (Given(item, "main")) entry.main = IntValue(item["main"]) != 0;
    // An entry with neither class nor title gives the lookup nothing to search by and is dropped.
    if (!entry.window_class.empty() || !entry.title.empty()) windows_.push_back(entry);
  }
  configured_ = true;
  return true;
}

// Returns false only when no configuration has been accepted. With no process listed it returns
// true but starts nothing, whatever the window list holds. The passed config is stored on every
// path.
bool CProcessTimerPointReporter::StartMonitor(GameProxyCfg config) {
  {
    std::lock_guard<std::mutex> guard(notify_lock_);
    if (!configured_) {
      ZEB_LOG(loglevel::kWarning) << "[CProcessStartupPreporter::StartMonitor] init json FAILED :" << config_text_;
      config_ = std::move(config);
      return false;
    }
    if (processes_.empty()) {
      ZEB_LOG(loglevel::kInfo) << "[CProcessStartupPreporter::StartMonitor] proc is empty json:" << config_text_;
      config_ = std::move(config);
      return true;
    }
  }
  // The earlier run is stopped outside the lock, which its handlers need, and before the findings
  // are cleared, so it cannot add to them afterwards.
  monitor_.Stop();
  StopCheckThread();
  {
    std::lock_guard<std::mutex> guard(notify_lock_);
    config_ = std::move(config);
    running_.clear();
    found_windows_.clear();
  }
  check_thread_.Start([this](const StopToken& token) { CheckThread(token); });
  // The sink is set before the start, so that the first events already have a receiver.
  monitor_.SetSink(this);
  monitor_.Start();
  return true;
}

bool CProcessTimerPointReporter::Watching() const { return check_thread_.Started(); }

std::int32_t CProcessTimerPointReporter::CheckPeriodMs() const {
  std::lock_guard<std::mutex> guard(notify_lock_);
  return check_period_ms_;
}

std::int32_t CProcessTimerPointReporter::WatchTimeMs() const {
  std::lock_guard<std::mutex> guard(notify_lock_);
  return watch_time_ms_;
}

bool CProcessTimerPointReporter::Configured() const {
  std::lock_guard<std::mutex> guard(notify_lock_);
  return configured_;
}

// Returns a copy, which stays valid when a new configuration replaces the list.
std::vector<ProcessWatchEntry> CProcessTimerPointReporter::ProcessWatchList() const {
  std::lock_guard<std::mutex> guard(notify_lock_);
  return processes_;
}

std::vector<WindowWatchEntry> CProcessTimerPointReporter::WindowWatchList() const {
  std::lock_guard<std::mutex> guard(notify_lock_);
  return windows_;
}

void CProcessTimerPointReporter::StopCheckThread() { check_thread_.Stop(); }

void CProcessTimerPointReporter::CheckThread(const StopToken& token) {
  std::int32_t period = 0, watch_time = 0;
  {
    // Period and limit are copied once per run; a later configuration changes them only at the
    // next StartMonitor.
    std::lock_guard<std::mutex> guard(notify_lock_);
    period = check_period_ms_;
    watch_time = watch_time_ms_;
  }
  ZEB_LOG(loglevel::kInfo) << "[CProcessStartupPreporter] check proc with frq: " << period
                           << " with timeout:" << watch_time;
  std::unique_ptr<platform::TopLevelWindows> lookup =
      options_.windows ? options_.windows() : platform::OpenTopLevelWindows();
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  bool window_end = false;
  for (;;) {
    // Checking comes before the first wait, so a window already open is reported at once. Without
    // a lookup the loop only keeps the time limit.
    if (!window_end && lookup && CheckWindows(*lookup)) {
      ZEB_LOG(loglevel::kInfo) << "[CProcessStartupPreporter] check thread exit with endcheck wnd flag!";
      monitor_.Stop();
      return;
    }
    // This wait is both the polling pause and the stop signal: it returns true when a stop is
    // requested, so stopping need not sit out the period.
    if (token.WaitFor(std::chrono::milliseconds(period))) {
      ZEB_LOG(loglevel::kInfo) << "[CProcessStartupPreporter] check thread exit with exit event!";
      monitor_.Stop();
      return;
    }
    // The limit is tested only after a pause, so a run can overshoot it. With a period of 7000 ms
    // and a limit of 60000 ms, it ends after about 63000 ms.
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(watch_time)) {
      ZEB_LOG(loglevel::kInfo) << "[CProcessStartupPreporter] check thread exit with timeout:" << watch_time;
      monitor_.Stop();
      return;
    }
  }
}

bool CProcessTimerPointReporter::CheckWindows(platform::TopLevelWindows& lookup) {
  // A new configuration may replace the watch list and the found windows at
  // any time: one check works under the lock.
  std::lock_guard<std::mutex> guard(notify_lock_);
  const std::vector<WindowWatchEntry> entries = windows_;
  bool window_end = false;
  for (const WindowWatchEntry& entry : entries) {
    const std::optional<std::uint64_t> window = lookup.Find(entry.window_class, entry.title);
    // A window already recorded is skipped, so it is reported as found once and not on every poll.
    if (!window || found_windows_.count(*window) != 0) continue;
    found_windows_[*window] = entry;
    window_end = entry.end_check;  // the last window found in one check decides
    Report(WindowReport(entry, true, Now()));
  }
  for (auto it = found_windows_.begin(); it != found_windows_.end(); ++it) {
    if (lookup.Exists(it->first)) continue;
    // Copied first because erase destroys the entry the report needs. Erasing also invalidates the
    // iterator, so the loop must not advance after it; further closed windows wait for the next
    // checks.
    const WindowWatchEntry gone = it->second;
    found_windows_.erase(it);
    Report(WindowReport(gone, false, Now()));
    break;  // at most one end per check
  }
  return window_end;
}

void CProcessTimerPointReporter::ProcessNotify(std::uint32_t pid, const std::string& raw_name, bool created,
                                               bool from_snapshot, bool& stop) {
  std::lock_guard<std::mutex> guard(notify_lock_);
  stop = false;
  const std::string name = Lower(raw_name);
  char line[kStatusLineBytes];
  if (created) {
    const auto known = running_.find(pid);
    if (known != running_.end()) {
      // The same pid and name again is a repeat and is ignored. A different name means the system
      // has reused the pid, so the old record is dropped and the new process is looked up.
      if (known->second.name == name) return;
      running_.erase(known);
    }
    const auto entry = std::find_if(processes_.begin(), processes_.end(),
                                    [&](const ProcessWatchEntry& e) { return e.name == name; });
    if (entry == processes_.end()) return;
    ZEB_LOG(loglevel::kInfo) << "[CProcessStartupPreporter] Find proc:" << entry->name << "  PID:" << pid
                             << "  checkend flag:" << (entry->end_check ? 1 : 0);
    // Processes that were already running come from the snapshot. They are reported only when
    // checkstartup is exactly 1, and with time 0 in place of the current time.
    if (!from_snapshot || report_running_ == 1) {
      Report(ProcessReport(*entry, true, from_snapshot ? 0 : Now()));
    }
    if (entry->end_check) {
      // An end_check process asks the monitor to stop and is not put in running_, so its own end
      // is not reported.
      stop = true;
      std::snprintf(line, sizeof line, "PID:%u  name:%s   created:%d..monitored need exit!\r\n", pid,
                    entry->name.c_str(), 1);
    } else {
      running_[pid] = *entry;
      std::snprintf(line, sizeof line, "PID:%u  name:%s   created:%d..\r\n", pid, entry->name.c_str(), 1);
    }
    ProcessNotifyStatus(line);
    return;
  }
  const auto known = running_.find(pid);
  // An end counts only for a recorded pid whose name still matches; other processes pass without a
  // report.
  if (known == running_.end() || known->second.name != name) return;
  std::snprintf(line, sizeof line, "PID:%u  name:%s   killed:\r\n", pid, known->second.name.c_str());
  ProcessNotifyStatus(line);
  Report(ProcessReport(known->second, false, Now()));
  // Erased last, because the status line and the report both read from this record.
  running_.erase(known);
}

void CProcessTimerPointReporter::ProcessNotifyStatus(const std::string& text) {
  ZEB_LOG(loglevel::kInfo) << "[CProcessStartupPreporter] ProcessNotifyStatus::" << text;
}

// Callers hold notify_lock_, which also guards config_. The callback runs under that lock, so it
// must not call a method of this class that takes it: std::mutex is not recursive and the thread
// would block on itself.
void CProcessTimerPointReporter::Report(const ProcessReportFields& fields) {
  const std::string text = ReportText(fields);
  platform::OutputDebugLine(text);
  if (config_.report_process) config_.report_process(text);
}

}  // namespace Zephorama::GAMESERVER
