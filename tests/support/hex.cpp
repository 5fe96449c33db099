/*
 * Converts both ways between bytes and hex text, without keeping state.
 */
#include "support/hex.h"

#include <cctype>
#include <cstdio>

namespace zeb_test {

// Digits are collected before pairing, so "0 A3" gives 0A and the odd last digit is dropped.
std::string Bytes(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char pair[4];
  // Unsigned, so that FF prints as two digits.
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", c);
    if (!out.empty()) out += ' ';
    out += pair;
  }
  return out;
}

}  // namespace zeb_test
