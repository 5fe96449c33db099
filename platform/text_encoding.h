#pragma once
// Text is UTF-8 end to end on this host. The system's conversions between
// UTF-8, wide text and code page 936 are identities here; a conversion that
// would fail on bad input fails on invalid UTF-8 instead.
#include <optional>
#include <string>
#include <string_view>

namespace Zephorama::platform {

bool IsValidUtf8(std::string_view text);

// The narrow ("ANSI" / code page 936) form of a text: the text itself when it
// is valid UTF-8, nothing otherwise.
std::optional<std::string> ToNarrowCodePage(std::string_view utf8);

}  // namespace Zephorama::platform
