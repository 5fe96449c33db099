/*
 * Remembers a dump folder once it is known to be a directory, creating it if needed, and converts
 * GBK text to UTF-8.
 */
#include "ClientBusinessHandler/StreamFileRecorder.h"

#include <filesystem>
#include <system_error>

#include "platform/code_page_text.h"
#include "platform/debug_output.h"

namespace Zephorama::GAMESERVER {

bool StreamFileRecorder::SetOutputDir(const std::string& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder)) {
      // When creation reported no error but the path is still no directory, there is no system
      // code to log, so this one stands in.
      const int code = error ? error.value() : static_cast<int>(std::errc::not_a_directory);
      platform::OutputDebugLine("create dir code:" + std::to_string(code) + "\n");
      return false;
    }
  }
  output_dir_ = folder;
  return true;
}

std::string LocalTextToUtf8(const std::string& text) {
  return platform::GbkToUtf8(text).value_or(std::string());
}

}  // namespace Zephorama::GAMESERVER
