#include "common/SecretKeyDecrypt.h"

#include <array>
#include <optional>

#include "common/Aes256Cbc.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr uint32_t kPlainBufferSize = 4096;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one group the way strtol(group, 16) would, without throwing: nothing
// when the group holds no digit to read.
std::optional<uint8_t> ReadHexGroup(const std::string& group) {
  size_t i = 0;
  while (i < group.size() && IsBlank(group[i])) ++i;
  bool negative = false;
  if (i < group.size() && (group[i] == '+' || group[i] == '-')) negative = group[i++] == '-';
  if (i >= group.size() || HexDigitValue(group[i]) < 0) return std::nullopt;
  int value = 0;
  for (; i < group.size() && HexDigitValue(group[i]) >= 0; ++i) {
    value = value * 16 + HexDigitValue(group[i]);
  }
  if (negative) value = -value;
  return static_cast<uint8_t>(value & 0xff);
}

}  // namespace

std::vector<uint8_t> HexToBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2 + 1);
  for (size_t position = 0; position < text.size(); position += 2) {
    const std::optional<uint8_t> byte = ReadHexGroup(text.substr(position, 2));
    if (!byte) break;
    bytes.push_back(*byte);
  }
  return bytes;
}

std::string DecryptSecretKey(std::string text) {
  const std::vector<uint8_t> encrypted = HexToBytes(text);
  if (encrypted.empty()) return std::string();
  // A value longer than the buffer is refused by the decryption's capacity
  // check; only a length beyond 32 bits must be stopped here.
  if (encrypted.size() > UINT32_MAX) return std::string();
  std::array<uint8_t, kPlainBufferSize> plain{};
  uint32_t plain_length = 0;
  if (aes256_cbc_decrypt_pkcs7(plain.data(), kPlainBufferSize, plain_length, encrypted.data(),
                               static_cast<uint32_t>(encrypted.size())) != 0) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(plain.data()), plain_length);
}

}  // namespace Zephorama::GAMESERVER
