#pragma once
// How a log line shows a text a peer chose: cut to a bound, or only by its
// size and kind when the text itself must not be logged (what a player
// typed, a payload relayed for the game).
#include <cstddef>
#include <string>
#include <string_view>

namespace Zephorama::GAMESERVER {

// Peers decide how long their texts are: a string value longer than the
// field limit shows its first bytes (whole characters) and how long it was,
// and a whole text longer than kLogTextLimit is cut the same way.
constexpr std::size_t kLogFieldLimit = 4096;
constexpr std::size_t kLogTextLimit = 65536;
// An id a peer chose that every line of a log carries (the user id).
constexpr std::size_t kLogIdLimit = 128;
// A line written for each frame a player sends may show this much of each
// of the frame's texts, and this much of the frame as a whole: a flood of
// frames then costs the log a few hundred bytes a frame.
constexpr std::size_t kLogPeerFieldLimit = 64;
constexpr std::size_t kLogPeerLineLimit = 512;

// `text` as a log line may hold it: when longer than `limit` bytes, its first
// bytes up to a character boundary followed by "...(cut, N bytes)".
std::string LogCutText(const std::string& text, std::size_t limit);

// `text` with every byte a log line should not carry raw written as "\xNN":
// control characters, DEL, C1 controls and bytes that are not part of valid
// UTF-8 (a backslash becomes "\\"); printable characters stay. When the
// escaped form is longer than `limit` bytes it is cut after a whole
// character or escape and followed by "...(cut, N bytes)", N the size of
// `text`.
std::string LogEscapedText(std::string_view text, std::size_t limit);

// "<n> bytes, ascii" or "<n> bytes, non-ascii".
std::string TextKind(std::string_view text);

}  // namespace Zephorama::GAMESERVER
