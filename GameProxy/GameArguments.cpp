/*
 * Splits an argument text in a single pass over its characters, and renders argument lists for the
 * log.
 */
#include "GameProxy/GameArguments.h"

namespace Zephorama::GAMESERVER {

std::optional<std::vector<std::string>> SplitGameArguments(const std::string& text) {
  std::vector<std::string> arguments;
  std::string current;
  // Tells an empty quoted argument from none at all: a "" b gives three arguments, the second
  // empty, while extra blanks add nothing.
  bool in_argument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      current.push_back('"');
      in_argument = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      in_argument = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_argument) arguments.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next argument.
      current.clear();
      in_argument = false;
    } else {
      current.push_back(c);
      in_argument = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

std::string JoinForLog(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line.push_back(' ');
    line += '"' + argument + '"';
  }
  return line;
}

}  // namespace Zephorama::GAMESERVER
