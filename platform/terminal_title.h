#pragma once
// The title of the terminal the process was started from.
#include <string>
#include <string_view>

namespace Zephorama::platform {

// Sets the title with the terminal's title escape when standard output is a
// terminal; otherwise does nothing and returns false.
bool SetTerminalTitle(std::string_view title);

// The escape that sets the title (control characters of the title dropped,
// so it cannot end the escape early).
std::string TerminalTitleEscape(std::string_view title);

}  // namespace Zephorama::platform
