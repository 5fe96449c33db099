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

std::string WideToAnsi(const std::string& text) {
  return platform::ToNarrowCodePage(text).value_or(std::string());
}

}  // namespace Zephorama::GAMESERVER
