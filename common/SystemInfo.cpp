#include "common/SystemInfo.h"

#include <exception>

#include "platform/cpu_info.h"
#include "platform/text_encoding.h"

namespace Zephorama::GAMESERVER {

bool GetCpuBrandString(std::string& brand) {
  try {
    brand = platform::ReadCpuBrand();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The conversion reads its input as a NUL-terminated text: a text with an
// embedded NUL (a name copied out of a fixed-size field) ends there.
std::string WideToAnsi(const std::string& text) {
  return platform::ToNarrowCodePage(text.c_str()).value_or(std::string());
}

}  // namespace Zephorama::GAMESERVER
