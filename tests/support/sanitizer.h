// Which sanitizer the test program was built with (ZEB_SANITIZE in the top
// CMakeLists.txt). Tests that crash on purpose skip under the sanitizer that
// intercepts that crash before the program's own handler sees it.
#pragma once

#include <string_view>

namespace zeb_test {

#ifdef ZEB_SANITIZER
inline constexpr std::string_view kSanitizer = ZEB_SANITIZER;
#else
inline constexpr std::string_view kSanitizer = "";
#endif

inline constexpr bool kUnderAddressSanitizer = kSanitizer == "address";
inline constexpr bool kUnderThreadSanitizer = kSanitizer == "thread";

}  // namespace zeb_test
