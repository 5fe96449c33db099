#pragma once
// The UTF-8 steps of the text input: code points of a text (a broken
// sequence becomes U+FFFD, as the system's own conversion does), the cut of
// a text at a character boundary (the kind of a text for the log lines,
// which never carry a player's text, is common/PeerTextLog.h's TextKind).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Zephorama::GAMESERVER {

std::vector<char32_t> Utf8CodePoints(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that ends at a
// character boundary.
std::string_view CutUtf8(std::string_view text, std::size_t max_bytes);

// True when a character of the text lies above U+0080.
bool HasCharacterAbove128(std::string_view text);

}  // namespace Zephorama::GAMESERVER
