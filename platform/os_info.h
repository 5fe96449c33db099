#pragma once
// Facts about the operating system for the platform texts of the big-data
// header: the distribution's name from os-release, the machine and the kernel
// release from uname.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Zephorama::platform {

struct OperatingSystemFacts {
  std::string name;          // PRETTY_NAME, cut before its first '|'
  std::string architecture;  // uname machine, e.g. x86_64
  std::string build_number;  // uname release
};

// Reads /etc/os-release (or /usr/lib/os-release when that is missing) and
// uname. Nothing when uname fails; an os-release without PRETTY_NAME, or none
// at all, gives an empty name.
std::optional<OperatingSystemFacts> QueryOperatingSystem();

// The same with a given os-release file.
std::optional<OperatingSystemFacts> QueryOperatingSystem(const std::filesystem::path& os_release);

// The PRETTY_NAME value of os-release text, unquoted and unescaped; empty when absent.
std::string ParsePrettyName(std::string_view os_release_text);

}  // namespace Zephorama::platform
