#pragma once
// The game's argument vector. Game.xml gives the game's own arguments as one
// text; it is split by these rules and nothing else (no variables, globs or
// escapes beyond them): blanks and tabs separate arguments; a double quote
// opens or closes a quoted stretch in which blanks are kept; a backslash
// right before a double quote makes it a plain quote character; every other
// character stands for itself. The player-supplied start parameter is never
// split: it becomes one argument.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Zephorama::GAMESERVER {

// The longest start parameter passed to a game.
constexpr std::size_t kMaxStartParamBytes = 4096;

// Nothing when a quote is left open.
std::optional<std::vector<std::string>> SplitGameArguments(const std::string& text);

// The readable form used in log lines: each argument in double quotes.
std::string JoinForLog(const std::vector<std::string>& arguments);

}  // namespace Zephorama::GAMESERVER
