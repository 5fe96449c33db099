#pragma once
// The texts of runtime log lines: level names, time stamps, the per-process
// nonce and the line itself. Outside tools parse these lines, so every
// literal, width and separator here is fixed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/LogContext.h"

namespace Zephorama::GAMESERVER {

// "TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL" for levels 0..5; empty otherwise.
std::string LogLevelName(int level);

// UTC time as "2024_05_06_08_09_10_007" (year_month_day_hour_minute_second_millisecond).
std::string FormatLogTime();
std::string FormatLogTime(std::chrono::system_clock::time_point when);

// A random number from 10000 to 99999 that tells one process's lines from another's.
int DrawLogNonce();

// Every CR LF pair, then every other CR or LF, becomes one blank.
std::string ReplaceLineBreaks(std::string_view text);

// One runtime line. Module names containing "zebdog" get the short form
// without the context ids. The message's line breaks become blanks.
std::string FormatRuntimeLine(std::string_view time, int level, std::string_view module_name,
                              std::int64_t thread_id, const LogContext& context, int nonce,
                              std::string_view message);

}  // namespace Zephorama::GAMESERVER
