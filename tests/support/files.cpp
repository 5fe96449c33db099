/*
 * Copies whole files in binary mode, so line ends and zero bytes survive unchanged.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace zeb_test {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A failure to create the folders is ignored and nothing is reported to the caller.
void WriteFile(const fs::path& path, const std::string& content) {
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace zeb_test
