#pragma once
// Little-endian loads and stores of fixed-width integers, byte by byte, so
// they work at any alignment and on any host order. Everything that reads or
// writes a fixed layout (frame header, crash record, registry numbers, ELF
// fields, digests) goes through these.
#include <cstdint>

namespace Zephorama::platform {

constexpr std::uint16_t LoadLe16(const unsigned char* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

constexpr std::uint32_t LoadLe32(const unsigned char* in) {
  return static_cast<std::uint32_t>(LoadLe16(in)) |
         (static_cast<std::uint32_t>(LoadLe16(in + 2)) << 16);
}

constexpr std::uint64_t LoadLe64(const unsigned char* in) {
  return static_cast<std::uint64_t>(LoadLe32(in)) |
         (static_cast<std::uint64_t>(LoadLe32(in + 4)) << 32);
}

constexpr void StoreLe16(unsigned char* out, std::uint16_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
}

constexpr void StoreLe32(unsigned char* out, std::uint32_t value) {
  StoreLe16(out, static_cast<std::uint16_t>(value));
  StoreLe16(out + 2, static_cast<std::uint16_t>(value >> 16));
}

constexpr void StoreLe64(unsigned char* out, std::uint64_t value) {
  StoreLe32(out, static_cast<std::uint32_t>(value));
  StoreLe32(out + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace Zephorama::platform
