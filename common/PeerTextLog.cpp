/*
 * Prepares text for log lines in three ways. LogEscapedText walks its input piece by piece:
 * EscapedPieceAt chooses between copying and escaping, and relies on Utf8SequenceAt to tell whole
 * characters from stray bytes. LogCutText only shortens and escapes nothing, while TextKind
 * reveals just size and kind. Limits count bytes, and the cut marker comes on top of them.
 */
#include "common/PeerTextLog.h"

#include <cstdint>

namespace Zephorama::GAMESERVER {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at `at` (minimal form, no
// surrogates, at most U+10FFFF), or 0.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  std::uint32_t point = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 would pass U+10FFFF, so
  // they fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, lowest = 0x80, point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, lowest = 0x800, point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, lowest = 0x10000, point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!IsContinuationByte(text[at + i])) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
  // E0 80 80 decodes to 0, below the 0x800 a three-byte form needs, and is refused.
  return point < lowest || surrogate || point > 0x10FFFF ? 0 : length;
}

bool IsC1Control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
         static_cast<unsigned char>(sequence[1]) < 0xA0;
}

void AppendEscapedBytes(std::string_view bytes, std::string& out) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
}

// The form of the character or byte at `at` in an escaped text, and how
// many bytes of `text` it stands for.
std::size_t EscapedPieceAt(std::string_view text, std::size_t at, std::string& piece) {
  piece.clear();
  const auto lead = static_cast<unsigned char>(text[at]);
  // Doubling the backslash keeps a typed "\x0a" distinct from an escaped newline byte.
  if (lead == '\\') {
    piece = "\\\\";
    return 1;
  }
  if (lead >= 0x20 && lead < 0x7F) {
    piece = text.substr(at, 1);
    return 1;
  }
  const std::size_t length = lead >= 0x80 ? Utf8SequenceAt(text, at) : 0;
  if (length == 0) {
    // Only one byte is consumed, so a valid character right after a broken lead byte is still
    // recognised.
    AppendEscapedBytes(text.substr(at, 1), piece);
    return 1;
  }
  const std::string_view sequence = text.substr(at, length);
  if (IsC1Control(sequence)) {
    AppendEscapedBytes(sequence, piece);
  } else {
    piece = sequence;
  }
  return length;
}

}  // namespace

std::string LogCutText(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out; while it is a continuation byte the cut would split a
  // character, so end moves back.
  std::size_t end = limit;
  while (end > 0 && IsContinuationByte(text[end])) --end;
  return text.substr(0, end) + "...(cut, " + std::to_string(text.size()) + " bytes)";
}

std::string LogEscapedText(std::string_view text, std::size_t limit) {
  std::string out;
  std::string piece;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t taken = EscapedPieceAt(text, at, piece);
    // A piece goes in whole or not at all: with limit 5, two newlines give one "\x0a" and then the
    // marker, since the second would make 8 bytes.
    if (out.size() + piece.size() > limit) {
      return out + "...(cut, " + std::to_string(text.size()) + " bytes)";
    }
    out += piece;
    at += taken;
  }
  return out;
}

std::string TextKind(std::string_view text) {
  // An empty text counts as ascii and gives "0 bytes, ascii".
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  return std::to_string(text.size()) + (ascii ? " bytes, ascii" : " bytes, non-ascii");
}

}  // namespace Zephorama::GAMESERVER
