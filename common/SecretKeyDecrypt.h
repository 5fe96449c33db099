#pragma once
// The container file's secret access key is stored either as the hex text of
// its AES-256-CBC encryption under the configuration-value key, or in plain
// text. These helpers tell the two apart by trying to decrypt.
#include <cstdint>
#include <string>
#include <vector>

namespace Zephorama::GAMESERVER {

// The bytes of a hex text, two characters per byte (the last group of an odd
// text is one character). Each group reads like a base-16 number: leading
// blanks and a sign are accepted and reading stops at the first non-hex
// character; the low 8 bits are kept. Reading ends quietly at the first group
// without a hex digit, returning the bytes gathered so far.
std::vector<uint8_t> HexToBytes(const std::string& text);

// The decrypted key, or an empty text when the input is not a value encrypted
// under the configured key (not hex, a bad length or fill, a wrong key, no
// key configured, or more than 4096 encrypted bytes).
std::string DecryptSecretKey(std::string text);

}  // namespace Zephorama::GAMESERVER
