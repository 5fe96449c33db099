#include "platform/version_resource.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/byte_order.h"

namespace Zephorama::platform {

namespace {

constexpr std::uint64_t kElfHeaderSize = 64;
constexpr std::uint64_t kSectionHeaderSize = 64;
constexpr std::uint16_t kExtendedIndex = 0xFFFF;  // SHN_XINDEX
constexpr std::uint32_t kNoBits = 8;              // SHT_NOBITS: no bytes in the file

struct Section {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
};

struct Located {
  VersionSectionStatus status = VersionSectionStatus::kAbsent;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// True when [offset, offset + length) lies inside a file of `file_size` bytes.
bool InsideFile(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size) {
  return offset <= file_size && length <= file_size - offset;
}

bool ReadAt(std::ifstream& in, std::uint64_t offset, void* dest, std::uint64_t length) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(dest), static_cast<std::streamsize>(length));
  return static_cast<std::uint64_t>(in.gcount()) == length;
}

Section DecodeSection(const unsigned char* raw) {
  Section s;
  s.name = LoadLe32(raw + 0);
  s.type = LoadLe32(raw + 4);
  s.offset = LoadLe64(raw + 24);
  s.size = LoadLe64(raw + 32);
  s.link = LoadLe32(raw + 40);
  return s;
}

bool IsElf64LittleEndian(const unsigned char* header) {
  return header[0] == 0x7F && header[1] == 'E' && header[2] == 'L' && header[3] == 'F' &&
         header[4] == 2 /* ELFCLASS64 */ && header[5] == 1 /* ELFDATA2LSB */;
}

Located Malformed() { return Located{VersionSectionStatus::kMalformed, 0, 0}; }

// The section table as raw bytes, or nothing when it does not fit the file.
bool ReadSectionTable(std::ifstream& in, const unsigned char* header, std::uint64_t file_size,
                      std::vector<Section>& sections, std::uint32_t& names_index) {
  const std::uint64_t table_offset = LoadLe64(header + 40);
  const std::uint64_t entry_size = LoadLe16(header + 58);
  std::uint64_t count = LoadLe16(header + 60);
  names_index = LoadLe16(header + 62);
  if (entry_size < kSectionHeaderSize) return false;
  if (!InsideFile(table_offset, entry_size, file_size)) return false;
  unsigned char raw[kSectionHeaderSize];
  if (!ReadAt(in, table_offset, raw, kSectionHeaderSize)) return false;
  const Section first = DecodeSection(raw);
  if (count == 0) count = first.size;  // more sections than the header field holds
  if (names_index == kExtendedIndex) names_index = first.link;
  if (count == 0 || count > file_size / entry_size) return false;
  if (!InsideFile(table_offset, count * entry_size, file_size)) return false;
  sections.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!ReadAt(in, table_offset + i * entry_size, raw, kSectionHeaderSize)) return false;
    sections.push_back(DecodeSection(raw));
  }
  return names_index < sections.size();
}

Located LocateSection(std::ifstream& in, std::uint64_t file_size, std::string_view wanted) {
  unsigned char header[kElfHeaderSize];
  if (file_size < 16 || !ReadAt(in, 0, header, 16) || !IsElf64LittleEndian(header)) return Located{};
  if (file_size < kElfHeaderSize || !ReadAt(in, 0, header, kElfHeaderSize)) return Malformed();
  if (LoadLe64(header + 40) == 0) return Located{};  // no section table at all
  std::vector<Section> sections;
  std::uint32_t names_index = 0;
  if (!ReadSectionTable(in, header, file_size, sections, names_index)) return Malformed();
  const Section& names = sections[names_index];
  if (names.type == kNoBits || !InsideFile(names.offset, names.size, file_size)) return Malformed();
  std::string name_table(static_cast<std::size_t>(names.size), '\0');
  if (!ReadAt(in, names.offset, name_table.data(), names.size)) return Malformed();
  for (const Section& s : sections) {
    if (s.name >= name_table.size()) return Malformed();
    const auto end = name_table.find('\0', s.name);
    if (end == std::string::npos) return Malformed();
    if (std::string_view(name_table).substr(s.name, end - s.name) != wanted) continue;
    if (s.type == kNoBits || s.size == 0) return Located{};
    if (!InsideFile(s.offset, s.size, file_size)) return Malformed();
    return Located{VersionSectionStatus::kFound, s.offset, s.size};
  }
  return Located{};
}

Located LocateVersionSection(const std::string& path, std::ifstream& in) {
  std::error_code error;
  const std::filesystem::path file(path);
  if (!std::filesystem::exists(file, error)) return Located{VersionSectionStatus::kMissingFile, 0, 0};
  if (std::filesystem::is_directory(file, error)) return Located{};
  in.open(file, std::ios::binary);
  if (!in) return Located{VersionSectionStatus::kUnreadable, 0, 0};
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return Located{VersionSectionStatus::kUnreadable, 0, 0};
  return LocateSection(in, static_cast<std::uint64_t>(end), kVersionSectionName);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

VersionSectionStatus QueryVersionSectionSize(const std::string& path, std::uint64_t& size) {
  std::ifstream in;
  const Located located = LocateVersionSection(path, in);
  size = located.status == VersionSectionStatus::kFound ? located.size : 0;
  return located.status;
}

bool ReadVersionSection(const std::string& path, char* block, std::uint64_t size) {
  std::ifstream in;
  const Located located = LocateVersionSection(path, in);
  if (located.status != VersionSectionStatus::kFound || located.size != size) return false;
  return ReadAt(in, located.offset, block, size);
}

std::optional<std::string> QueryVersionValue(std::string_view block, std::string_view sub_block) {
  std::size_t start = 0;
  while (start < block.size()) {
    auto end = block.find('\0', start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(start, end - start);
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos && EqualsIgnoringCase(entry.substr(0, equals), sub_block)) {
      return std::string(entry.substr(equals + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace Zephorama::platform
