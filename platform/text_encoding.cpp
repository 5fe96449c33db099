#include "platform/text_encoding.h"

#include <cstdint>

namespace Zephorama::platform {

namespace {

// Length of the sequence a lead byte starts, or 0 when it cannot lead one.
int SequenceLength(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Second-byte limits that exclude overlong forms, surrogates and values above U+10FFFF.
bool SecondByteAllowed(std::uint8_t lead, std::uint8_t second) {
  if (lead == 0xE0) return second >= 0xA0;
  if (lead == 0xED) return second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90;
  if (lead == 0xF4) return second <= 0x8F;
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const int length = SequenceLength(lead);
    if (length == 0 || i + length > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      if (!IsContinuation(static_cast<std::uint8_t>(text[i + k]))) return false;
    }
    if (length > 1 && !SecondByteAllowed(lead, static_cast<std::uint8_t>(text[i + 1]))) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> ToNarrowCodePage(std::string_view utf8) {
  if (!IsValidUtf8(utf8)) return std::nullopt;
  return std::string(utf8);
}

}  // namespace Zephorama::platform
