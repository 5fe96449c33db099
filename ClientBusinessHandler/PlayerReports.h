#pragma once
// The two web reports of a player: the online duration when the player is
// kicked, and the verification of a game business result. Every value in a
// query is URL-escaped; the log form of a query leaves the tokens masked.
#include <cstdint>
#include <optional>
#include <string>

#include "ClientBusinessHandler/IClientBusinessOwner.h"
#include "GS_CLIENT.pb.h"

namespace Zephorama::GAMESERVER {

// What one online-duration report is made of.
struct DurationReport {
  NUX::PROTOCOLS::ClientOnline online;
  std::int32_t role = -1;
  std::int32_t position = -1;
  std::int32_t input_index = -1;
  std::int32_t opt_btn_count = 0;
  std::int64_t start_time = 0;
  std::int64_t last_start_time = 0;
  std::int64_t now = 0;
  std::int32_t end_code = 0;
  std::int32_t session_id = 0;
  std::int32_t init_error = 0;
  std::int64_t container_id = 0;
  std::string play_token;
  SessionReportValues core;
  bool game_owner = false;  // the owner's report carries the process records
};

// What one business verification is made of.
struct BusinessReport {
  NUX::PROTOCOLS::ClientOnline online;
  std::int64_t container_id = 0;
  std::string play_token;
  std::int32_t web_business_idx = 0;
  std::int32_t err_code = 0;
  std::string combined_result_json;
  std::int32_t apply_pos = 0;
};

struct WebRequest {
  std::string url;
  std::string url_for_log;
  std::string body;
};

WebRequest BuildDurationRequest(const std::string& base_url, const DurationReport& report);
WebRequest BuildBusinessRequest(const std::string& base_url, const BusinessReport& report);

// POSTs the report once; the outcome is only logged.
void SendDurationReport(const WebRequest& request, std::uint32_t timeout_ms);
// GETs the verification (one retry); the broadcast flag of an accepted
// result, nothing when the result was refused or could not be read.
std::optional<bool> SendBusinessReport(const WebRequest& request, std::uint32_t timeout_ms,
                                       const std::string& failure_prefix);

}  // namespace Zephorama::GAMESERVER
