// File and text helpers of the start-game procedure.
#include <filesystem>
#include <fstream>

#include "platform/text_encoding.h"
#include "src/GameServer.h"

namespace Zephorama::GAMESERVER {

bool GameServer::FileExists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool GameServer::DeleteFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::remove(path, error);
}

// Truncates the file and writes the bytes unchanged.
bool GameServer::WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

std::string Utf8ToAnsi(const std::string& text) {
  return platform::ToNarrowCodePage(text).value_or(std::string());
}

}  // namespace Zephorama::GAMESERVER
