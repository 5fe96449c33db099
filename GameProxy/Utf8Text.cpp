/*
 * Decodes UTF-8 by hand and cuts text without splitting a character. The cut looks at continuation
 * bytes alone, while the check for high characters decodes the whole text first.
 */
#include "GameProxy/Utf8Text.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::vector<char32_t> Utf8CodePoints(std::string_view text) {
  std::vector<char32_t> points;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t point = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      points.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07, minimum = 0x10000;
    }
    // Stops at the first byte that does not continue the sequence, so E2 82 41 gives one U+FFFD
    // and then 'A'. A lead byte of no known form leaves the length at 0 and is replaced alone.
    std::size_t taken = 1;
    while (length > 0 && taken < length && i + taken < text.size() &&
           Continuation(static_cast<unsigned char>(text[i + taken]))) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
      ++taken;
    }
    const bool whole = length > 0 && taken == length;
    // Overlong forms such as C0 80, surrogates and values past U+10FFFF are refused although their
    // bytes are complete.
    const bool valid = whole && point >= minimum && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF);
    points.push_back(valid ? point : kReplacement);
    i += taken;
  }
  return points;
}

std::string_view CutUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte cut off; while it continues a character, the cut moves back. For
  // C3 A9 and a limit of 1 the result is empty.
  std::size_t end = max_bytes;
  while (end > 0 && Continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

bool HasCharacterAbove128(std::string_view text) {
  for (char32_t point : Utf8CodePoints(text)) {
    // A broken sequence counts too, since U+FFFD lies above 128.
    if (point > 128) return true;
  }
  return false;
}

}  // namespace Zephorama::GAMESERVER
