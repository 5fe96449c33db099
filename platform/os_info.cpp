/*
 * Gathers the name, architecture and kernel release of the running system. The name comes from the
 * PRETTY_NAME line of an os-release file, the other two from uname. Only a failing uname makes the
 * query fail; an os-release file that cannot be read just leaves the name empty.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace Zephorama::platform {

namespace {

constexpr std::string_view kPrettyNameKey = "PRETTY_NAME=";

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return std::string_view();
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// os-release values follow shell quoting: optional double or single quotes,
// and inside double quotes a backslash escapes the next character.
std::string Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  const bool double_quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
  if (double_quoted) value = value.substr(1, value.size() - 2);
  std::string result;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    result.push_back(value[i]);
  }
  return result;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path DefaultOsRelease() {
  // With an error code, exists reports trouble as "not there" instead of throwing, and the second
  // path is used.
  std::error_code error;
  const std::filesystem::path primary("/etc/os-release");
  if (std::filesystem::exists(primary, error)) return primary;
  return std::filesystem::path("/usr/lib/os-release");
}

}  // namespace

std::string ParsePrettyName(std::string_view os_release_text) {
  std::string name;
  std::size_t start = 0;
  // A last line without a newline is handled like the others: end becomes the text's size, and
  // start = end + 1 then ends the loop.
  while (start <= os_release_text.size()) {
    auto end = os_release_text.find('\n', start);
    if (end == std::string_view::npos) end = os_release_text.size();
    const std::string_view line = Trim(os_release_text.substr(start, end - start));
    // substr shortens itself on lines smaller than the key, so these simply do not match.
    if (line.substr(0, kPrettyNameKey.size()) == kPrettyNameKey) {
      name = Unquote(line.substr(kPrettyNameKey.size()));  // the last assignment wins
    }
    start = end + 1;
  }
  return name;
}

std::optional<OperatingSystemFacts> QueryOperatingSystem(const std::filesystem::path& os_release) {
  struct utsname system {};
  if (::uname(&system) != 0) return std::nullopt;
  OperatingSystemFacts facts;
  facts.name = ParsePrettyName(ReadText(os_release));
  const auto bar = facts.name.find('|');
  // Cuts the name at the first bar, so "Name|x" becomes "Name" and the result holds no '|'.
  if (bar != std::string::npos) facts.name.erase(bar);
  facts.architecture = system.machine;
  facts.build_number = system.release;
  return facts;
}

std::optional<OperatingSystemFacts> QueryOperatingSystem() {
  return QueryOperatingSystem(DefaultOsRelease());
}

}  // namespace Zephorama::platform
