/*
 * Turns one piece of client traffic into a printable line. HttpDebugTraceLine picks the form by
 * kind; both header kinds pass through MaskSecretHeaders, which walks the block line by line and
 * asks IsSecretHeader about each, while outgoing data yields its byte count alone.
 */
#include "net/HttpDebugTrace.h"

#include <array>
#include <cctype>

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::array<std::string_view, 3> kSecretHeaders = {"x-token", "authorization",
                                                            "proxy-authorization"};

bool SameNoCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    // tolower is undefined for most negative values, which a plain char above 127 may become,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(left[i])) !=
        std::tolower(static_cast<unsigned char>(right[i]))) {
      return false;
    }
  }
  return true;
}

bool IsSecretHeader(std::string_view line) {
  const std::size_t colon = line.find(':');
  // A line without a colon, such as the closing blank line, is copied unmasked.
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (std::string_view secret : kSecretHeaders) {
    if (SameNoCase(name, secret)) return true;
  }
  return false;
}

}  // namespace

std::string MaskSecretHeaders(std::string_view header_block) {
  std::string masked;
  masked.reserve(header_block.size());
  std::size_t start = 0;
  while (start < header_block.size()) {
    std::size_t end = header_block.find('\n', start);
    // The line keeps its line feed; a last line without one runs to the end of the block.
    end = (end == std::string_view::npos) ? header_block.size() : end + 1;
    std::string_view line = header_block.substr(start, end - start);
    if (IsSecretHeader(line)) {
      std::string_view ending = line.substr(line.find_last_not_of("\r\n") + 1);
      // Keeps the name and colon as sent and the original line ending: "X-Token: abc\r\n" becomes
      // "X-Token:***\r\n".
      masked.append(line.substr(0, line.find(':') + 1)).append("***").append(ending);
    } else {
      masked.append(line);
    }
    start = end;
  }
  return masked;
}

std::optional<std::string> HttpDebugTraceLine(HttpTraceKind kind, std::string_view bytes) {
  switch (kind) {
    case HttpTraceKind::kHeaderIn:
      return "[HEADER_IN]" + MaskSecretHeaders(bytes) + "\n";
    case HttpTraceKind::kHeaderOut:
      return "[HEADER_OUT]" + MaskSecretHeaders(bytes) + "\n";
    case HttpTraceKind::kDataOut:
      return "[DATA_OUT](" + std::to_string(bytes.size()) + " bytes)\n";
    case HttpTraceKind::kOther:
      break;
  }
  return std::nullopt;
}

}  // namespace Zephorama::GAMESERVER
