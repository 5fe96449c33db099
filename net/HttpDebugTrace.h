#pragma once
// The text that the HTTP client's verbose mode prints for one piece of
// traffic. Header values that carry credentials are masked and outgoing body
// bytes are never shown (a body may hold a secret the client cannot tell
// apart): only their count is.
#include <optional>
#include <string>
#include <string_view>

namespace Zephorama::GAMESERVER {

enum class HttpTraceKind { kHeaderIn, kHeaderOut, kDataOut, kOther };

// The line to print (ending in a line feed), or nothing for kinds that are not shown.
std::optional<std::string> HttpDebugTraceLine(HttpTraceKind kind, std::string_view bytes);

// The header block with the value of every "x-token", "Authorization" and
// "Proxy-Authorization" line replaced by "***".
std::string MaskSecretHeaders(std::string_view header_block);

}  // namespace Zephorama::GAMESERVER
