#pragma once
// The JSON reply of the core's web reports: "ret" (0 success) and "msg",
// and for the illegal-behaviour report a "strategy" object.
#include <cstdint>
#include <optional>
#include <string>

namespace Zephorama::GAMESERVER {

enum class ReplyShape { kValid, kNotJson, kNoRetOrMsg };

struct WebReportReply {
  ReplyShape shape = ReplyShape::kNotJson;
  std::int64_t ret = 0;
  std::string msg;
  bool has_strategy = false;         // "strategy" is an object
  std::int64_t quit_after_secs = 0;  // its "quitaftersecs"
};

// The leading decimal number of `text` (0 when it does not start with one).
std::int64_t LeadingNumber(const std::string& text);

WebReportReply ReadWebReportReply(const std::string& response);

}  // namespace Zephorama::GAMESERVER
