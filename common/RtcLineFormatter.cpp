/*
 * Builds each record by appending its pieces straight to the logger's buffer, with the level name
 * taken from a table.
 */
#include "common/RtcLineFormatter.h"

namespace Zephorama::GAMESERVER {

namespace {

void Append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

}  // namespace

std::string_view RtcLineFormatter::LevelName(spdlog::level::level_enum level) {
  static constexpr std::string_view kNames[] = {"Trace", "Debug", "Info", "Warn", "Error", "Critical"};
  const int index = static_cast<int>(level);
  // A level outside 0 to 5, such as spdlog's "off", gives an empty name, which format pads to five
  // blanks.
  return index >= 0 && index < 6 ? kNames[index] : std::string_view();
}

void RtcLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::string_view name = LevelName(msg.level);
  Append(dest, "[");
  Append(dest, name);
  // Only short names are padded: "Info" gets one blank, while "Critical" has eight characters and
  // is written whole.
  for (std::size_t i = name.size(); i < 5; ++i) Append(dest, " ");
  Append(dest, "] ");
  Append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  Append(dest, "\r\n");
}

std::unique_ptr<spdlog::formatter> RtcLineFormatter::clone() const { return std::make_unique<RtcLineFormatter>(); }

}  // namespace Zephorama::GAMESERVER
