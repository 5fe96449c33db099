/*
 * Packs three bytes at a time into 24 bits and writes them as four 6-bit indexes into the caller's
 * alphabet, then handles the one or two bytes left over.
 */
#include "net/Base64Url.h"

#include <cstring>

namespace Zephorama::GAMESERVER {

std::string Base64UrlEncode(const char* alphabet, const unsigned char* bytes, std::size_t length) {
  if (bytes == nullptr) return std::string();
  if (length == 0) length = std::strlen(reinterpret_cast<const char*>(bytes));
  std::string encoded;
  // The exact final size, rounded up: 1 byte gives 2, 2 bytes give 3, 3 bytes give 4.
  encoded.reserve((length * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned triple = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    encoded += alphabet[(triple >> 18) & 0x3F];
    encoded += alphabet[(triple >> 12) & 0x3F];
    encoded += alphabet[(triple >> 6) & 0x3F];
    encoded += alphabet[triple & 0x3F];
  }
  const std::size_t tail = length - i;
  if (tail == 1) {
    encoded += alphabet[bytes[i] >> 2];
    // The last two bits move to the top of a 6-bit index, with zeros below: 0xFF gives indexes 63
    // and 48.
    encoded += alphabet[(bytes[i] & 0x03) << 4];
  } else if (tail == 2) {
    encoded += alphabet[bytes[i] >> 2];
    encoded += alphabet[((bytes[i] & 0x03) << 4) | (bytes[i + 1] >> 4)];
    encoded += alphabet[(bytes[i + 1] & 0x0F) << 2];
  }
  return encoded;
}

}  // namespace Zephorama::GAMESERVER
