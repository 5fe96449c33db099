#pragma once
// CRC-64 with the ECMA-182 polynomial in its reflected form (initial value and
// final XOR all ones), the check value object storage returns for a put.
#include <cstdint>
#include <string_view>

namespace Zephorama::GAMESERVER {

std::uint64_t Crc64Ecma(std::string_view bytes);

}  // namespace Zephorama::GAMESERVER
