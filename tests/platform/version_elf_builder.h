/*
 * The image grows by appending: section contents come first, then the names, then the section
 * table, while their offsets are noted along the way. The file header is reserved at the start and
 * its table fields are filled in last, once the table's place is known. ElfSectionHeader reads the
 * table offset back from the finished bytes, so it follows a changed header field. VersionEntries
 * prepares contents that can be used as a section's data.
 */
#pragma once
// Builds small ELF64 little-endian files in memory for the version-section
// tests: header, section contents, section-name table, section table.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace zeb_test {

struct ElfSection {
  std::string name;
  std::string data;
  std::uint32_t type = 1;  // SHT_PROGBITS
};

inline constexpr std::size_t kElfSectionTableOffsetField = 40;  // e_shoff
inline constexpr std::size_t kElfSectionEntrySizeField = 58;    // e_shentsize
inline constexpr std::size_t kElfSectionCountField = 60;        // e_shnum
inline constexpr std::size_t kElfNamesIndexField = 62;          // e_shstrndx

// Fields of width 2, 4 or 8 at byte offset `at`.
inline void PutLittleEndian(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  // The string must already reach to at + width, since nothing here makes it longer. A value too
  // large for the width loses its upper bytes, and a width other than 2, 4 or 8 writes nothing.
  auto* out = reinterpret_cast<unsigned char*>(&bytes[at]);
  if (width == 2) Zephorama::platform::StoreLe16(out, static_cast<std::uint16_t>(value));
  if (width == 4) Zephorama::platform::StoreLe32(out, static_cast<std::uint32_t>(value));
  if (width == 8) Zephorama::platform::StoreLe64(out, value);
}

inline std::uint64_t GetLittleEndian(const std::string& bytes, std::size_t at, int width) {
  const auto* in = reinterpret_cast<const unsigned char*>(&bytes[at]);
  if (width == 2) return Zephorama::platform::LoadLe16(in);
  if (width == 4) return Zephorama::platform::LoadLe32(in);
  // Any width other than 2 or 4 reads eight bytes.
  return Zephorama::platform::LoadLe64(in);
}

// Offset of section header `index` (0 is the null section; the given sections
// follow; the name table is last).
inline std::size_t ElfSectionHeader(const std::string& bytes, std::size_t index) {
  // Section headers are 64 bytes each, so with the table at 200 index 2 lies at 200 + 2 * 64 =
  // 328.
  return static_cast<std::size_t>(GetLittleEndian(bytes, kElfSectionTableOffsetField, 8)) + index * 64;
}

inline std::string BuildElf64(const std::vector<ElfSection>& sections) {
  std::string bytes(64, '\0');
  // After the magic come 2 for 64-bit, 1 for little-endian and 1 for the format version.
  const char ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  bytes.replace(0, sizeof(ident), ident, sizeof(ident));
  PutLittleEndian(bytes, 16, 2, 2);   // ET_EXEC
  PutLittleEndian(bytes, 18, 62, 2);  // EM_X86_64
  PutLittleEndian(bytes, 20, 1, 4);
  PutLittleEndian(bytes, 52, 64, 2);

  std::vector<std::uint64_t> offsets;
  for (const ElfSection& s : sections) {
    // Noted before the data is appended, so the first section starts at 64, right behind the file
    // header.
    offsets.push_back(bytes.size());
    bytes += s.data;
  }
  // The leading NUL makes name offset 0 the empty name, which the null section uses.
  std::string names(1, '\0');
  std::vector<std::uint32_t> name_offsets;
  for (const ElfSection& s : sections) {
    // Sections named "a" and "bc" get the offsets 1 and 3, and ".shstrtab" then follows at 6.
    name_offsets.push_back(static_cast<std::uint32_t>(names.size()));
    names += s.name + '\0';
  }
  const std::uint32_t names_name = static_cast<std::uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  const std::uint64_t names_offset = bytes.size();
  bytes += names;

  const std::uint64_t table = bytes.size();
  // Two more than the given sections: the null section in front and the name table at the end.
  const std::size_t count = sections.size() + 2;
  // Fields not set below stay zero, and so does the whole null section.
  bytes += std::string(count * 64, '\0');
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::size_t h = table + (i + 1) * 64;
    PutLittleEndian(bytes, h + 0, name_offsets[i], 4);
    PutLittleEndian(bytes, h + 4, sections[i].type, 4);
    PutLittleEndian(bytes, h + 24, offsets[i], 8);
    PutLittleEndian(bytes, h + 32, sections[i].data.size(), 8);
  }
  const std::size_t h = table + (count - 1) * 64;
  PutLittleEndian(bytes, h + 0, names_name, 4);
  PutLittleEndian(bytes, h + 4, 3, 4);  // SHT_STRTAB
  PutLittleEndian(bytes, h + 24, names_offset, 8);
  PutLittleEndian(bytes, h + 32, names.size(), 8);

  PutLittleEndian(bytes, kElfSectionTableOffsetField, table, 8);
  PutLittleEndian(bytes, kElfSectionEntrySizeField, 64, 2);
  PutLittleEndian(bytes, kElfSectionCountField, count, 2);
  PutLittleEndian(bytes, kElfNamesIndexField, count - 1, 2);
  return bytes;
}

// NUL-separated "name=value" entries.
inline std::string VersionEntries(const std::vector<std::string>& entries) {
  std::string block;
  // The last entry is terminated too: "a=1" and "b=2" give 8 bytes.
  for (const std::string& e : entries) block += e + '\0';
  return block;
}

}  // namespace zeb_test
