#pragma once
// The RTC log's record: "[" + level name padded right to 5 + "] " + text + CR LF,
// with the level names "Trace", "Debug", "Info", "Warn", "Error", "Critical".
// The installed logging library names its levels differently, so the
// "[%-5l] %v" pattern is written out here.
#include <spdlog/formatter.h>

#include <memory>
#include <string_view>

namespace Zephorama::GAMESERVER {

class RtcLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  static std::string_view LevelName(spdlog::level::level_enum level);
};

}  // namespace Zephorama::GAMESERVER
