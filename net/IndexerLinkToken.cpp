/*
 * Trades a signed x-token for the indexer's link token with one HTTP GET. Each refresh signs a new
 * x-token from the stored key pair and container id, sends it as a header and hands the body to
 * the reply reader, which logs it and takes out the token. A missing reply, bad JSON and a refused
 * code all end as an empty string, so callers test for that alone. No token is stored between
 * calls.
 */
#include "net/IndexerLinkToken.h"

#include <json/json.h>

#include <cctype>
#include <memory>
#include <optional>

#include "common/LogMessage.h"
#include "common/LogLevel.h"
#include "net/http_client_curl.h"

namespace Zephorama::GAMESERVER {

namespace {

std::optional<Json::Value> ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
  return value;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

// The reply as the log may show it: an object loses its "data" value.
std::string LoggableReply(const std::string& reply, const std::optional<Json::Value>& parsed) {
  if (!parsed || !parsed->isObject() || !parsed->isMember("data")) return reply;
  // Works on a copy, as the caller still has to read "data" from the parsed reply.
  Json::Value shown = *parsed;
  shown.removeMember("data");
  return Compact(shown);
}

std::string MessageText(const Json::Value& reply) {
  // Looking up a name needs an object (or null) in JsonCpp, so callers check isObject first. A msg
  // that is not a string is shown as compact JSON.
  const Json::Value& msg = reply["msg"];
  if (msg.isNull()) return std::string();
  return msg.isString() ? msg.asString() : Compact(msg);
}

}  // namespace

bool IsPlainHttpUrl(const std::string& url) {
  static constexpr char kPlain[] = "http://";
  // sizeof counts the terminating zero, hence the minus one: 8 bytes, 7 characters to match. An
  // https URL fails at index 4, where 's' meets ':'.
  if (url.size() < sizeof(kPlain) - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof(kPlain); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kPlain[i]) return false;
  }
  return true;
}

std::string ReadLinkTokenReply(const std::string& reply) {
  const std::optional<Json::Value> parsed = ParseJson(reply);
  ZEB_LOG(loglevel::kInfo) << "Indexer: get x-linkToken respose = " << LoggableReply(reply, parsed);
  if (!parsed || !parsed->isObject()) return std::string();
  const Json::Value& code = (*parsed)["code"];
  // A missing or null code counts as success, and a code of 0 passes. The string "0" is refused,
  // and isInt64 is tested first because asInt64 throws on a string.
  if (!code.isNull() && (!code.isInt64() || code.asInt64() != 0)) {
    ZEB_LOG(loglevel::kError) << "Indexer: refresh link token failed! " << MessageText(*parsed);
    return std::string();
  }
  const Json::Value& data = (*parsed)["data"];
  return data.isString() ? data.asString() : std::string();
}

IndexerLinkToken::IndexerLinkToken(const IndexerParams& params, std::int64_t container_id,
                                   const http_client_curl& http, MomentSource moments)
    : access_key_id_(params.access_key_id),
      secret_access_key_(params.secret_access_key),
      refresh_url_(params.refresh_url),
      container_id_(container_id),
      http_(http),
      moments_(std::move(moments)) {
  if (IsPlainHttpUrl(refresh_url_)) {
    ZEB_LOG(loglevel::kWarning)
        << "Indexer: the refresh URL uses plain http; the x-token travels unencrypted";
  }
}

std::string IndexerLinkToken::CreateXToken() const {
  const XTokenClaims claims{access_key_id_, secret_access_key_, container_id_};
  std::string token = MakeJwtHS256(claims, moments_());
  ZEB_LOG(loglevel::kInfo) << "Indexer: create x-token:";
  return token;
}

std::string IndexerLinkToken::RefreshLinkToken() const {
  const std::map<std::string, std::string> headers{{"x-token", CreateXToken()}};
  std::string reply;
  // A failed transfer leaves the reply empty, which reads as a failure below.
  http_.get_with_headers(refresh_url_, headers, reply);
  return ReadLinkTokenReply(reply);
}

}  // namespace Zephorama::GAMESERVER
