#include "platform/system_paths.h"

#include <cstdlib>
#include <system_error>

namespace Zephorama::platform {

namespace fs = std::filesystem;

fs::path SystemRoot() {
  const char* root = std::getenv("ZEB_SYSTEM_ROOT");
  if (root == nullptr || *root == '\0') return fs::path("/");
  return fs::path(root);
}

fs::path MapFixedWindowsPath(std::string_view windows_path) {
  std::string_view rest = windows_path;
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
  std::string relative;
  relative.reserve(rest.size());
  for (char c : rest) relative.push_back(c == '\\' ? '/' : c);
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return SystemRoot() / relative;
}

fs::path ExecutablePath() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

fs::path ExecutableFolder() { return ExecutablePath().parent_path(); }

std::string JoinPath(std::string_view folder, std::string_view name) {
  return (fs::path(folder) / fs::path(name)).string();
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace Zephorama::platform
