#pragma once
// Conversion of text in the Chinese code page (GBK, a superset of code page
// 936) to UTF-8, through the C library's iconv.
#include <optional>
#include <string>
#include <string_view>

namespace Zephorama::platform {

// The UTF-8 form of `gbk`; nothing when any byte sequence cannot be
// converted (never a partial text). An empty text converts to an empty text.
std::optional<std::string> GbkToUtf8(std::string_view gbk);

}  // namespace Zephorama::platform
