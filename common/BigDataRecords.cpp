/*
 * Builds analytics records as quoted text lines or as compact JSON and writes them to the big-data
 * log. Session values come from the context kept by the runtime log, which also receives a copy of
 * each text record but not of the JSON ones. The reporting functions do nothing when there is no
 * big-data log, and they send a std::exception to the debugger output instead of passing it on.
 * JSON records share a header that is filled on first use and given a new time on each request.
 */
#include "common/BigDataRecords.h"

#include <json/writer.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "common/LogFormat.h"
#include "common/LogManager.h"
#include "common/LogMessage.h"
#include "common/SystemInfo.h"
#include "common/WmiSession.h"
#include "platform/debug_output.h"

namespace Zephorama::GAMESERVER {

namespace {

// Copies in the runtime log carry this level, whatever level the record itself has.
constexpr int kRuntimeCopyLevel = 2;

// A static inside a function is built on first use, so the version can be set or read even while
// other globals are still being initialised.
std::mutex& ModuleVersionLock() {
  static std::mutex lock;
  return lock;
}

std::string& ModuleVersion() {
  static std::string version;
  return version;
}

// Without a runtime log the records are still written, with the values of a default LogContext.
LogContext RuntimeContext() {
  const std::shared_ptr<BaseLog> runtime = LogManager::instance().GetRuntimeLog();
  return runtime ? runtime->GetContext() : LogContext();
}

std::int64_t NowMillisecondsSince1970() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// "Hh& T:'<time>' L:'INFO ' MN:'zeb' Ti:'api' CID:'..' ... REGION:'<region>" (value left open).
std::string TextRecordPrefix(int level) {
  const LogContext context = RuntimeContext();
  std::string record = "Hh& T:'" + FormatLogTime();
  const std::string level_name = LogLevelName(level);
  if (!level_name.empty()) record += "' L:'" + level_name + "'";
  record += " MN:'zeb' Ti:'api'";
  // From here each piece starts with the quote that closes the value before it. REGION therefore
  // stays open, and the callers add its closing quote in front of their own fields.
  record += " CID:'" + std::to_string(context.cid);
  record += "' SID:'" + std::to_string(context.sid);
  // TID holds the value that the JSON header calls IDCID.
  record += "' TID:'" + std::to_string(context.idcid);
  record += "' UID:'" + context.uid;
  record += "' GAMEID:'" + std::to_string(context.gameid);
  record += "' REGION:'" + context.region;
  return record;
}

void WriteTextRecord(int level, const std::shared_ptr<BaseLog>& big_data, const std::string& record) {
  LogMessage(LogManager::instance().GetRuntimeLog(), kRuntimeCopyLevel) << record;
  big_data->Log(level, record);
}

const Json::StreamWriterBuilder& WriterSettings() {
  // Built once and then only read. The empty indentation keeps a record on one line, and numbers
  // get at most five decimals, so 3.14159265 is written as 3.14159.
  static const Json::StreamWriterBuilder settings = [] {
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    builder["indentation"] = "";
    builder["precision"] = 5;
    builder["precisionType"] = "decimal";
    return builder;
  }();
  return settings;
}

// Leaves out T, which GetBigDataHeader sets on every call. That caller holds its own lock
// meanwhile, so nothing called from here may ask for the header again.
void FillHeader(Json::Value& header) {
  OsInfo os;
  WmiSession::instance().QueryOsInfo(os);
  const LogContext context = RuntimeContext();
  header["CID"] = Json::Int64(context.cid);
  header["SID"] = Json::Int64(context.sid);
  header["GAMEID"] = Json::Int(context.gameid);
  header["IDCID"] = Json::Int64(context.idcid);
  header["PROVIDERID"] = Json::Int64(context.providerid);
  header["UID"] = context.uid;
  header["REGION"] = context.region;
  header["MN"] = "zeb-x86";
  header["MNVER"] = GetLogModuleVersion();
  header["PLATFORM"] = WideToAnsi(os.platform);
  header["PLATFORMVER"] = WideToAnsi(os.build_number);
  header["RTCVER"] = context.rtcver;
}

// Writes the header merged with one object. Values that are neither objects
// nor null carry no members to merge and are skipped.
void WriteJsonRecord(int level, const std::shared_ptr<BaseLog>& big_data, const Json::Value& header,
                     const Json::Value& item) {
  // Null passes because it has no member names: the record is then the header alone.
  if (!item.isObject() && !item.isNull()) return;
  Json::Value record = header;
  // Works on a copy, so one item's members do not leak into the next record. A member named like a
  // header field replaces it: an item with UID overrides the session's UID.
  for (const std::string& key : item.getMemberNames()) record[key] = item[key];
  big_data->Log(level, JsonToString(record));
}

}  // namespace

// Call this before the first JSON record: the header takes MNVER once, when it is filled, and a
// later change does not reach it.
void SetLogModuleVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(ModuleVersionLock());
  ModuleVersion() = version;
}

std::string GetLogModuleVersion() {
  std::lock_guard<std::mutex> lock(ModuleVersionLock());
  return ModuleVersion();
}

void LogBigDataAction(int level, const char* /*file*/, int /*line*/, const char* /*function*/,
                      const std::string& action, const std::string& message) {
  const std::shared_ptr<BaseLog> big_data = LogManager::instance().GetBigDataLog();
  if (!big_data) return;
  try {
    WriteTextRecord(level, big_data,
                    TextRecordPrefix(level) + "' Action:'" + action + "' msg:'" + message + "'");
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  }
}

void LogBigDataLine(int level, const char* /*file*/, int /*line*/, const char* /*function*/,
                    const std::map<std::string, std::string>& fields) {
  const std::shared_ptr<BaseLog> big_data = LogManager::instance().GetBigDataLog();
  if (!big_data) return;
  try {
    std::string record = TextRecordPrefix(level) + "'";
    // The map iterates in key order, not in the order of insertion: b=2 and a=1 come out as a:'1'
    // b:'2'.
    for (const auto& [key, value] : fields) record += " " + key + ":'" + value + "'";
    WriteTextRecord(level, big_data, record);
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  }
}

void ReportBigDataJson(int level, const char* /*file*/, int /*line*/, const char* /*function*/,
                       const Json::Value& value) {
  const std::shared_ptr<BaseLog> big_data = LogManager::instance().GetBigDataLog();
  if (!big_data) return;
  try {
    // Fetched once per call, so all records from one array carry the same T.
    const Json::Value header = GetBigDataHeader();
    if (!value.isArray()) {
      WriteJsonRecord(level, big_data, header, value);
      return;
    }
    // Each element is judged on its own: an array of an object, a number and null writes two
    // records, and an empty array writes none.
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) WriteJsonRecord(level, big_data, header, value[i]);
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  }
}

Json::Value GetBigDataHeader() {
  static std::mutex lock;
  static Json::Value header(Json::objectValue);
  std::lock_guard<std::mutex> guard(lock);
  // Empty only until the first fill, so the system query is not repeated for each record.
  if (header.empty()) FillHeader(header);
  header["T"] = Json::Int64(NowMillisecondsSince1970());
  // The returned copy is made while the lock is still held, so another thread cannot change T
  // halfway through.
  return header;
}

std::string JsonToString(const Json::Value& value) { return Json::writeString(WriterSettings(), value); }

}  // namespace Zephorama::GAMESERVER
