/*
 * Builds and sends two web reports about a player: the online duration and the result of a game
 * business. The build functions put the report's values into a URL through QueryBuilder, which
 * writes a masked copy for the log alongside it, and return both in a WebRequest. The send
 * functions take that request, log the masked copy and expect a JSON object with ret and msg,
 * where a ret of 0 is success. A duration report's outcome ends in the log, while a business
 * report hands the answer's broadcast flag back to the caller.
 */
#include "ClientBusinessHandler/PlayerReports.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "net/http_client_curl.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr const char* kMask = "***";
constexpr std::int32_t kGameProcessClosedEndCode = 17;
constexpr std::int32_t kRoomTypeReported = 1;
constexpr const char* kDurationTag = "[ClientContext::ReportOnlineDurationThread]";
constexpr const char* kBusinessTag = "[ClientContext::ReportGameBusinessResult]";

// Builds a query and its log twin, in which secret values are masked.
class QueryBuilder {
 public:
  explicit QueryBuilder(const std::string& base) : url_(base), log_(base) {}

  // Keys are written unescaped and must bring their own & and =; only the value is escaped, and
  // both texts get the same piece.
  QueryBuilder& Add(const char* key, const std::string& value) {
    const std::string escaped = Escape(value);
    url_ += key + escaped;
    log_ += key + escaped;
    return *this;
  }
  QueryBuilder& Add(const char* key, std::int64_t value) { return Add(key, std::to_string(value)); }
  // Tokens must go through here, since the senders print the log twin: for a play token the query
  // gets &gstoken= and the escaped value, the log gets &gstoken=***.
  QueryBuilder& Secret(const char* key, const std::string& value) {
    url_ += key + Escape(value);
    log_ += std::string(key) + kMask;
    return *this;
  }
  WebRequest Done(std::string body = std::string()) const { return {url_, log_, std::move(body)}; }

  static std::string Escape(const std::string& text) {
    // Built once on first use and kept, as it is needed for value after value; it only escapes
    // text here and sends nothing.
    static const http_client_curl escaper = http_client_curl::Verifying(0, 0);
    std::string out;
    escaper.escape(text, out);
    return out;
  }

 private:
  std::string url_;
  std::string log_;
};

// Records are joined as they stand, so each must already be JSON text: {"a":1} and {"b":2} give
// [{"a":1},{"b":2}]. The result is this array escaped, while the log lines show it unescaped.
std::string ProcessRecordBody(const std::vector<std::string>& records) {
  std::string joined = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) joined += ",";
    joined += records[i];
  }
  joined += "]";
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::ReportOnlineDuration] Process record data:" << joined;
  // The records are UTF-8 already on this host.
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::ReportOnlineDuration] Process record encoede data:" << joined;
  return QueryBuilder::Escape(joined);
}

// The parser's error text is dropped; callers log the whole response instead. jsoncpp can still
// throw, for example on very deep nesting, so callers keep this call inside their try.
std::optional<Json::Value> ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
  return value;
}

bool HasRetAndMsg(const Json::Value& value) {
  // The object test comes first because isMember throws on an array or a plain value.
  return value.isObject() && value.isMember("ret") && value.isMember("msg");
}

}  // namespace

WebRequest BuildDurationRequest(const std::string& base_url, const DurationReport& report) {
  const auto& online = report.online;
  const auto& core = report.core;
  QueryBuilder query(base_url);
  // The first key has no leading &, so base_url must already end where a parameter can begin.
  query.Add("accountid=", online.cid())
      .Add("&deviceid=", online.device_uuid())
      .Secret("&logintoken=", online.login_token())
      .Add("&gsid=", report.container_id)
      .Secret("&gstoken=", report.play_token)
      .Add("&gpubusid=", core.gpu_bus_id)
      .Add("&gamestarttime=", core.game_start_time)
      .Add("&gameinitstarttime=", core.game_init_start_time)
      .Add("&gameinitfintime=", core.game_init_end_time)
      .Add("&downsavestarttime=", core.archive_download_start_time)
      .Add("&downsavefintime=", core.archive_download_end_time)
      .Add("&modsstarttime=", core.mods_start_time)
      .Add("&modsfintime=", core.mods_end_time)
      .Add("&gameprocstarttime=", core.game_process_start_time)
      .Add("&firstframetime=", core.first_frame_time)
      .Add("&gameid=", online.game_id())
      .Add("&gamepackid=", online.gamepack_id())
      .Add("&playmode=", online.game_mode())
      .Add("&paymenttype=", online.payment_type())
      .Add("&starttime=", report.start_time)
      .Add("&laststarttime=", report.last_start_time)
      .Add("&lastreporttime=", report.now)
      .Add("&endcode=", report.end_code)
      .Add("&sessionid=", report.session_id)
      .Add("&playerrole=", report.role)
      .Add("&encformat=", online.media_settings().enc_format())
      .Add("&extensionkit=", online.extension_kit())
      .Add("&fightgameid=", core.fight_game_id)
      .Add("&optbtncnt=", report.opt_btn_count)
      .Add("&inputindex=", report.input_index)
      .Add("&pos=", report.position);
  if (report.init_error != 0) query.Add("&init_err=", report.init_error);
  if (report.end_code == kGameProcessClosedEndCode) query.Add("&exitcode=", core.game_exit_code);
  // The room type goes out only as 1; for other values the parameter is left out.
  if (online.room_type() == kRoomTypeReported) query.Add("&roomtype=", online.room_type());
  // Records travel in the body, and only for the game owner; without any, the body is empty rather
  // than [].
  const bool with_records = report.game_owner && !core.process_records.empty();
  return query.Done(with_records ? ProcessRecordBody(core.process_records) : std::string());
}

WebRequest BuildBusinessRequest(const std::string& base_url, const BusinessReport& report) {
  const auto& online = report.online;
  QueryBuilder query(base_url + "method=result");
  // The role comes from the online request here, whereas the duration report carries report.role.
  // The result JSON travels escaped in the query, because this request is sent as a GET and has no
  // body.
  query.Add("&accountid=", online.cid())
      .Add("&deviceid=", online.device_uuid())
      .Secret("&logintoken=", online.login_token())
      .Add("&gsid=", report.container_id)
      .Secret("&gstoken=", report.play_token)
      .Add("&gameid=", online.game_id())
      .Add("&gamepackid=", online.gamepack_id())
      .Add("&playmode=", online.game_mode())
      .Add("&paymenttype=", online.payment_type())
      .Add("&playerrole=", online.player_role())
      .Add("&chargepoint=", report.web_business_idx)
      .Add("&errcode=", report.err_code)
      .Add("&result=", report.combined_result_json)
      .Add("&applys_pos=", report.apply_pos);
  return query.Done();
}

// Makes a single attempt and returns nothing, so a caller cannot learn that a report was lost.
// timeout_ms must fit a signed 32-bit integer because of the cast.
void SendDurationReport(const WebRequest& request, std::uint32_t timeout_ms) {
  const auto timeout = static_cast<std::int32_t>(timeout_ms);
  const http_client_curl client = http_client_curl::Verifying(timeout, timeout);
  ZEB_LOG(loglevel::kWarning) << "[ClientContext::ReportOnlineDuration] Request is " << request.url_for_log;
  std::string response;
  if (client.post_json(request.url, request.body, response) != 0) {
    ZEB_LOG(loglevel::kWarning) << kDurationTag << "Report online duration failed. Url=" << request.url_for_log;
    return;
  }
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::ReportOnlineDuration] Response is " << response;
  try {
    const auto value = ParseJson(response);
    if (!value) {
      ZEB_LOG(loglevel::kError) << kDurationTag << " Parse result as json failed. response:" << response;
      return;
    }
    if (!HasRetAndMsg(*value)) {
      ZEB_LOG(loglevel::kError) << kDurationTag << " Parse result as json failed. no ret or msg. response:"
                                  << response;
      return;
    }
    // asString turns 0 and "0" into the same text, and atoi reads text without leading digits as
    // 0, which counts as success. An array or object throws and ends in the catch.
    const std::string ret = (*value)["ret"].asString();
    ZEB_LOG(loglevel::kInfo) << kDurationTag << " Result:" << ret << " msg:" << (*value)["msg"].asString();
    if (std::atoi(ret.c_str()) != 0) {
      ZEB_LOG(loglevel::kWarning) << kDurationTag << " FAILED.";
    } else {
      ZEB_LOG(loglevel::kInfo) << kDurationTag << " SUCCEEDED.";
    }
  } catch (const std::exception& error) {
    ZEB_LOG(loglevel::kError) << kDurationTag << " Parse result error. exception: " << error.what();
  }
}

// An empty result means the report failed or its answer was unusable; false means it was accepted
// without a broadcast. Callers must test the optional before its value.
std::optional<bool> SendBusinessReport(const WebRequest& request, std::uint32_t timeout_ms,
                                       const std::string& failure_prefix) {
  const auto timeout = static_cast<std::int32_t>(timeout_ms);
  const http_client_curl client = http_client_curl::Verifying(timeout, timeout);
  ZEB_LOG(loglevel::kWarning) << kBusinessTag << " Request is " << request.url_for_log;
  std::string response;
  // The second call runs only when the first fails, so there are at most two tries. The first may
  // have reached the service before failing, which can then receive the same result twice.
  if (client.get(request.url, response) != 0 && client.get(request.url, response) != 0) {
    ZEB_LOG(loglevel::kError) << kBusinessTag << " Player " << failure_prefix << " verifing online HTTP FAILED.";
    return std::nullopt;
  }
  ZEB_LOG(loglevel::kInfo) << kBusinessTag << " Response is " << response;
  try {
    const auto value = ParseJson(response);
    if (!value) {
      ZEB_LOG(loglevel::kError) << kBusinessTag << " Parse result as json failed. response:" << response;
      return std::nullopt;
    }
    if (!HasRetAndMsg(*value)) {
      ZEB_LOG(loglevel::kError) << kBusinessTag << " Parse result as json failed. no ret or msg. response:"
                                  << response;
      return std::nullopt;
    }
    const std::string ret = (*value)["ret"].asString();
    ZEB_LOG(loglevel::kInfo) << "[ClientContext::VerifyGameBusiness] Result:" << ret
                               << " msg:" << (*value)["msg"].asString();
    if (std::atoi(ret.c_str()) != 0) {
      ZEB_LOG(loglevel::kError) << kBusinessTag << " FAILED, err code=" << ret;
      return std::nullopt;
    }
    // On a const value a missing member reads as null instead of being created, so absent data
    // fails the object test below.
    const Json::Value& data = (*value)["data"];
    if (!data.isObject()) {
      ZEB_LOG(loglevel::kError) << "[ClientContext::VerifyGameBusiness] Parse result as json failed. no data. "
                                     "response:"
                                  << response;
      return std::nullopt;
    }
    // A missing setting or broadcast reads as empty text, hence 0 and false. The flag must be
    // numeric: 1 and "1" give true, while a JSON true becomes the text "true", which atoi reads as
    // 0.
    const bool broadcast = std::atoi(data["setting"]["broadcast"].asString().c_str()) != 0;
    ZEB_LOG(loglevel::kInfo) << kBusinessTag << " OK, and broadcast=" << (broadcast ? 1 : 0);
    return broadcast;
  } catch (const std::exception& error) {
    ZEB_LOG(loglevel::kError) << kBusinessTag << " Parse result as json failed. exception:" << error.what()
                                << " response: " << response;
    return std::nullopt;
  }
}

}  // namespace Zephorama::GAMESERVER
