/*
 * Computes the checksum a byte at a time from a 256-entry table built at compile time.
 */
#include "net/Crc64.h"

#include <array>

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::uint64_t kReflectedPolynomial = 0xC96C5795D7870F42ULL;

constexpr std::array<std::uint64_t, 256> MakeTable() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t n = 0; n < 256; ++n) {
    std::uint64_t crc = n;
    for (int bit = 0; bit < 8; ++bit) {
      // Eight shifts fold one byte in; n = 128 reaches 1 after seven, so its entry is the
      // polynomial itself.
      crc = (crc & 1) ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
    }
    table[n] = crc;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kTable = MakeTable();

}  // namespace

std::uint64_t Crc64Ecma(std::string_view bytes) {
  std::uint64_t crc = ~0ULL;
  for (unsigned char byte : bytes) crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace Zephorama::GAMESERVER
