#include "platform/terminal_title.h"

#include <unistd.h>

#include "platform/console.h"

namespace Zephorama::platform {

std::string TerminalTitleEscape(std::string_view title) {
  std::string escape = "\033]0;";
  for (const char c : title) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) escape.push_back(c);
  }
  escape.push_back('\007');
  return escape;
}

bool SetTerminalTitle(std::string_view title) {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  return WriteConsoleText(TerminalTitleEscape(title));
}

}  // namespace Zephorama::platform
