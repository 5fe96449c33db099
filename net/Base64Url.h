#pragma once
// Base64 without padding over a caller-given 64-character alphabet: with
// kBase64UrlAlphabet it is the URL-safe form that signed tokens use.
#include <cstddef>
#include <string>

namespace Zephorama::GAMESERVER {

inline constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A 1-byte tail gives 2 characters, a 2-byte tail 3; no "=" is ever added.
// A length of 0 takes `bytes` as a zero-terminated text.
std::string Base64UrlEncode(const char* alphabet, const unsigned char* bytes, std::size_t length);

}  // namespace Zephorama::GAMESERVER
