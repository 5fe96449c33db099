#pragma once
// Version information of an executable file. Linux executables carry no
// version resource, so the build puts one into a named ELF section: entries
// "sub-block=value" separated by NUL bytes, for example
// "\StringFileInfo\040904b0\ProductVersion=1.0.0" and
// "\VarFileInfo\Translation=0409 04b0".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zephorama::platform {

inline constexpr char kVersionSectionName[] = "zeb_version";

enum class VersionSectionStatus {
  kFound,        // the section exists and holds at least one byte
  kAbsent,       // not an ELF64 little-endian file, or no (or an empty) section
  kMalformed,    // an ELF file whose headers point outside the file
  kMissingFile,  // no such file
  kUnreadable,   // the file exists but cannot be opened or read
};

// Size of the version section of a file. Every header field is checked
// against the file size before it is used.
VersionSectionStatus QueryVersionSectionSize(const std::string& path, std::uint64_t& size);

// Reads the version section into `block`, which holds `size` bytes; false when
// the section is gone, has another size, or cannot be read.
bool ReadVersionSection(const std::string& path, char* block, std::uint64_t size);

// The value of one sub-block ("\StringFileInfo\040904b0\ProductVersion") in a
// version section; sub-block names compare without regard to ASCII case.
std::optional<std::string> QueryVersionValue(std::string_view block, std::string_view sub_block);

}  // namespace Zephorama::platform
