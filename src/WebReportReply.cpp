/*
 * Turns a web report's reply text into a WebReportReply: the JSON is parsed, its shape classified,
 * and the fields are read through TextForm and LeadingNumber, so a number may arrive as a JSON
 * number or as text. ret is also 0 when the reply could not be read, so callers have to look at
 * shape first.
 */
#include "src/WebReportReply.h"

#include <cctype>
#include <memory>

#include <json/reader.h>
#include <json/value.h>

namespace Zephorama::GAMESERVER {

namespace {

// Numbers and texts alike are read by their text form.
std::string TextForm(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isIntegral() || value.isDouble() || value.isBool()) return value.asString();
  return std::string();
}

}  // namespace

std::int64_t LeadingNumber(const std::string& text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  std::int64_t number = 0;
  bool any = false;
  constexpr std::int64_t kLimit = 922337203685477580;  // stops before overflow
  // Below the limit one more digit still fits: 922337203685477579 * 10 + 9 is within 64 bits.
  // Digits after that are left unread.
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && number < kLimit) {
    number = number * 10 + (text[at++] - '0');
    any = true;
  }
  if (!any) return 0;
  return negative ? -number : number;
}

WebReportReply ReadWebReportReply(const std::string& response) {
  WebReportReply reply;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(response.data(), response.data() + response.size(), &root, nullptr)) return reply;
  // isObject has to come first, as isMember may only be asked of an object.
  if (!root.isObject() || !root.isMember("ret") || !root.isMember("msg")) {
    reply.shape = ReplyShape::kNoRetOrMsg;
    return reply;
  }
  reply.shape = ReplyShape::kValid;
  reply.ret = LeadingNumber(TextForm(root["ret"]));
  reply.msg = TextForm(root["msg"]);
  const Json::Value& strategy = root["strategy"];
  if (strategy.isObject()) {
    reply.has_strategy = true;
    reply.quit_after_secs = LeadingNumber(TextForm(strategy["quitaftersecs"]));
  }
  return reply;
}

}  // namespace Zephorama::GAMESERVER
