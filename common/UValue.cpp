/*
 * Holds one scalar together with its text, which each constructor builds at once. Only the member
 * that matches type_ is set; the getters for the other types return their defaults, without
 * conversion.
 */
#include "common/UValue.h"

#include <cstdio>

namespace Zephorama::GAMESERVER {

UValue::UValue() : type_(Type::kInt32), text_("0") {}

UValue::UValue(bool value) : type_(Type::kBool), bool_(value), text_(value ? "true" : "false") {}

UValue::UValue(std::int32_t value)
    : type_(Type::kInt32), int32_(value), text_(std::to_string(value)) {}

UValue::UValue(std::int64_t value)
    : type_(Type::kInt64), int64_(value), text_(std::to_string(value)) {}

UValue::UValue(double value)
    : type_(Type::kDouble), double_(value), text_(FixedPointText(value)) {}

// Six decimals as "%f" writes them, then trailing zeros and a bare point go.
std::string UValue::FixedPointText(double value) {
  // The first call only measures the text; the second writes it.
  const int size = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  if (text.find('.') == std::string::npos) return text;  // inf, nan
  // "2.500000" becomes "2.5", and "3.000000" becomes "3." and then "3". The point stops the
  // search, so "100.000000" keeps its whole zeros.
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace Zephorama::GAMESERVER
