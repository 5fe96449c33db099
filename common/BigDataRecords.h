#pragma once
// Records of the big-data log. Text records (actions and key-value lines) are
// also copied into the runtime log; JSON records are merged into a common
// header that identifies the host, the session and the platform. Nothing is
// written anywhere before the big-data log exists.
#include <map>
#include <string>

#include <json/value.h>

namespace Zephorama::GAMESERVER {

void SetLogModuleVersion(const std::string& version);
std::string GetLogModuleVersion();

// The source position arguments are accepted and not written.
void LogBigDataAction(int level, const char* file, int line, const char* function, const std::string& action,
                      const std::string& message);
void LogBigDataLine(int level, const char* file, int line, const char* function,
                    const std::map<std::string, std::string>& fields);

// One record per object: `value` is an object or an array of objects; each
// member replaces the header member of the same key ("T" included).
void ReportBigDataJson(int level, const char* file, int line, const char* function, const Json::Value& value);

// A copy of the header (ids, versions and platform taken at the first call)
// with "T" set to the current time in milliseconds since 1970.
Json::Value GetBigDataHeader();

// One-line JSON: no indentation, UTF-8 unescaped, at most 5 decimals.
std::string JsonToString(const Json::Value& value);

}  // namespace Zephorama::GAMESERVER
