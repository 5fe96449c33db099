/*
 * Turns the parts of a runtime log record into text that stays on one physical line.
 * FormatRuntimeLine does the assembly, taking the level's name from LogLevelName and the flattened
 * message from ReplaceLineBreaks; the time stamp and nonce arrive as arguments, so they are
 * settled before the call. Nothing here keeps state between calls.
 */
#include "common/LogFormat.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <random>

namespace Zephorama::GAMESERVER {

namespace {

// The index is the level, so the order matters; the shorter names are padded to five characters.
constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};

}  // namespace

std::string LogLevelName(int level) {
  if (level < 0 || level > 5) return std::string();
  return kLevelNames[level];
}

std::string FormatLogTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Division truncates toward zero, so -1 ms first gives second 0 and -1 ms; the correction below
  // turns that into second -1 and 999 ms, printed as 1969_12_31_23_59_59_999.
  long long seconds = since_epoch / 1000;
  long long millis = since_epoch % 1000;
  if (millis < 0) {  // before 1970: keep the milliseconds in 0..999
    millis += 1000;
    --seconds;
  }
  const std::tm utc = fmt::gmtime(static_cast<std::time_t>(seconds));
  char text[64];  // 23 characters for four-digit years; room for any int
  std::snprintf(text, sizeof(text), "%d_%02d_%02d_%02d_%02d_%02d_%03lld", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string FormatLogTime() { return FormatLogTime(std::chrono::system_clock::now()); }

int DrawLogNonce() {
  std::random_device source;
  std::mt19937 engine(source());
  std::uniform_int_distribution<int> range(10000, 99999);
  return range(engine);
}

std::string ReplaceLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The LF is skipped together with its CR, so "a\r\nb" gives one blank, while "\n\r" gives two.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      result.push_back(' ');
      ++i;
    } else {
      result.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
  }
  return result;
}

std::string FormatRuntimeLine(std::string_view time, int level, std::string_view module_name,
                              std::int64_t thread_id, const LogContext& context, int nonce,
                              std::string_view message) {
  const std::string text = ReplaceLineBreaks(message);
  // A level outside 0..5 gives an empty name, which the {:<5} field fills with five blanks.
  const std::string level_name = LogLevelName(level);
  if (module_name.find("zebdog") != std::string_view::npos) {
    return fmt::format("Hh& T:'{}' L:'{:<5}' MN:'{}' Th:{:<6} nonce:{} msg:'{}'", time, level_name,
                       module_name, thread_id, nonce, text);
  }
  // The tags differ from the field names: zebId carries cid, aid carries gameid and tid carries
  // idcid.
  return fmt::format(
      "Hh& T:'{}' L:'{:<5}' MN:'{}' Th:{:<6} zebId:{} aid:{} sid:{} tid:{} uid:'{}' nonce:{} msg:'{}'",
      time, level_name, module_name, thread_id, context.cid, context.gameid, context.sid, context.idcid,
      context.uid, nonce, text);
}

}  // namespace Zephorama::GAMESERVER
