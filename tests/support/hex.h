#pragma once
// Hex text and bytes, for writing expected wire bytes in tests.
#include <string>

namespace zeb_test {

// "0A 03 61" -> the three bytes; anything but hex digits is ignored.
std::string Bytes(const std::string& hex);

// The bytes as upper-case hex pairs separated by blanks.
std::string Hex(const std::string& bytes);

}  // namespace zeb_test
