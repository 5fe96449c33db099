/*
 * Checks how version information is found in the zeb_version section of a 64-bit ELF file and how
 * single values are looked up in it. VersionEntries makes the block, BuildElf64 wraps it into a
 * small file image, and the fixture writes that image, often patched, into a temporary folder for
 * the calls under test. A reader first asks QueryVersionSectionSize for the size, then hands
 * ReadVersionSection a buffer of exactly that size. QueryVersionValue works on the block alone and
 * needs no file.
 */
#include "platform/version_resource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/system_paths.h"
#include "platform/version_elf_builder.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace zp = Zephorama::platform;
namespace fs = std::filesystem;
using zeb_test::BuildElf64;
using zeb_test::ElfSectionHeader;
using zeb_test::PutLittleEndian;
using zeb_test::VersionEntries;
using Status = zp::VersionSectionStatus;

namespace {

class VersionSection : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_ / name).string();
    zeb_test::WriteFile(path, bytes);
    return path;
  }

  Status StatusOf(const std::string& path) {
    // Starts at a value no test expects, so a query that fails without setting the size to 0 is
    // noticed.
    std::uint64_t size = 99;
    const Status status = zp::QueryVersionSectionSize(path, size);
    if (status != Status::kFound) {
      EXPECT_EQ(size, 0u);
    }
    return status;
  }

  zeb_test::TempFolder temp_{"zeb_version_test"};
  // Must stay below temp_: members are initialised in the order they are declared, and this one
  // copies its path.
  const fs::path folder_ = temp_.path();
};

const std::string kBlock = VersionEntries({"\\VarFileInfo\\Translation=0409 04b0",
                                           "\\StringFileInfo\\040904b0\\ProductVersion=2.5.1",
                                           "\\StringFileInfo\\040904b0\\FileDescription=a=b"});

// The order of the sections matters: the malformed cases patch header 2, which is zeb_version only
// while .text alone stands before it.
std::string GoodElf() {
  return BuildElf64({{".text", std::string(32, '\x90')}, {"zeb_version", kBlock}, {".data", "dd"}});
}

}  // namespace

TEST_F(VersionSection, ReadsTheNamedSection) {
  const std::string path = Write("good", GoodElf());
  std::uint64_t size = 0;
  ASSERT_EQ(zp::QueryVersionSectionSize(path, size), Status::kFound);
  ASSERT_EQ(size, kBlock.size());
  std::string block(size, '\0');
  ASSERT_TRUE(zp::ReadVersionSection(path, block.data(), size));
  EXPECT_EQ(block, kBlock);
  EXPECT_FALSE(zp::ReadVersionSection(path, block.data(), size - 1)) << "size must match";
}

TEST_F(VersionSection, FilesWithoutTheSectionHaveNoVersionInformation) {
  const std::string elf32 = [] {
    std::string bytes = GoodElf();
    bytes[4] = 1;  // ELFCLASS32
    return bytes;
  }();
  // A section table offset of 0 is how ELF says that a file has no section table, so this is a
  // valid file without the section, not a broken one.
  const std::string no_table = [] {
    std::string bytes = GoodElf();
    PutLittleEndian(bytes, zeb_test::kElfSectionTableOffsetField, 0, 8);
    return bytes;
  }();
  // Each of these is absent, not malformed. "zeb_versions" would match if only the beginning of
  // the name were compared, and section type 8 (SHT_NOBITS) states a size but has no bytes in the
  // file.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "just some text\n"},
      {"empty", ""},
      {"elf32", elf32},
      {"no-table", no_table},
      {"other-sections", BuildElf64({{".text", "x"}, {"zeb_versions", kBlock}})},
      {"empty-section", BuildElf64({{"zeb_version", ""}})},
      {"nobits-section", BuildElf64({{"zeb_version", kBlock, 8}})},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusOf(Write(c.name, c.bytes)), Status::kAbsent) << c.name;
  EXPECT_EQ(StatusOf(folder_.string()), Status::kAbsent) << "a folder";
  EXPECT_EQ(StatusOf(zp::ExecutablePath().string()), Status::kAbsent) << "this test carries no section";
  EXPECT_EQ(StatusOf((folder_ / "missing").string()), Status::kMissingFile);
}

TEST_F(VersionSection, MalformedHeadersAreRefusedWithoutReadingOutside) {
  using Patch = std::function<void(std::string&)>;
  const std::size_t version_header = 2;  // null section, .text, zeb_version
  // Offsets 40, 58, 60 and 62 are the ELF header's table offset, entry size, section count and
  // names index; 24 and 32 are a section header's data offset and size. The huge values catch ends
  // computed by plain addition: ~0 - 10 plus a 64-byte header wraps round to 53, which looks like
  // a place inside the file.
  const struct {
    const char* name;
    Patch patch;
  } cases[] = {
      {"truncated-header", [](std::string& b) { b.resize(40); }},
      {"table-beyond-file", [](std::string& b) { PutLittleEndian(b, 40, b.size() + 64, 8); }},
      {"table-offset-huge", [](std::string& b) { PutLittleEndian(b, 40, ~0ULL - 10, 8); }},
      {"entry-size-small", [](std::string& b) { PutLittleEndian(b, 58, 10, 2); }},
      {"too-many-sections", [](std::string& b) { PutLittleEndian(b, 60, 0x7FFF, 2); }},
      {"names-index-out-of-range", [](std::string& b) { PutLittleEndian(b, 62, 40, 2); }},
      {"truncated-table", [](std::string& b) { b.resize(b.size() - 10); }},
      {"data-beyond-file",
       [&](std::string& b) { PutLittleEndian(b, ElfSectionHeader(b, version_header) + 24, b.size(), 8); }},
      {"data-size-overflows",
       [&](std::string& b) { PutLittleEndian(b, ElfSectionHeader(b, version_header) + 32, ~0ULL, 8); }},
      {"name-beyond-table",
       [&](std::string& b) { PutLittleEndian(b, ElfSectionHeader(b, version_header), 100000, 4); }},
  };
  for (const auto& c : cases) {
    // A fresh image for each case, so that exactly one thing is wrong in it.
    std::string bytes = GoodElf();
    c.patch(bytes);
    EXPECT_EQ(StatusOf(Write(c.name, bytes)), Status::kMalformed) << c.name;
  }
}

TEST_F(VersionSection, ExtendedSectionCountIsFollowed) {
  std::string bytes = GoodElf();
  // Read before the field is zeroed below. A count of 0 in the header sends the reader to the size
  // field of section 0, as ELF does for counts too large for 16 bits.
  const std::uint64_t count = zeb_test::GetLittleEndian(bytes, 60, 2);
  PutLittleEndian(bytes, ElfSectionHeader(bytes, 0) + 32, count, 8);  // count in the null section
  PutLittleEndian(bytes, 60, 0, 2);
  std::uint64_t size = 0;
  EXPECT_EQ(zp::QueryVersionSectionSize(Write("extended", bytes), size), Status::kFound);
  EXPECT_EQ(size, kBlock.size());
}

TEST(VersionValue, LooksUpEntriesByName) {
  EXPECT_EQ(zp::QueryVersionValue(kBlock, "\\StringFileInfo\\040904b0\\ProductVersion"), "2.5.1");
  EXPECT_EQ(zp::QueryVersionValue(kBlock, "\\stringfileinfo\\040904B0\\productversion"), "2.5.1");
  // The name ends at the first '=', so the value may hold others.
  EXPECT_EQ(zp::QueryVersionValue(kBlock, "\\StringFileInfo\\040904b0\\FileDescription"), "a=b");
  EXPECT_EQ(zp::QueryVersionValue(kBlock, "\\StringFileInfo\\080404b0\\ProductVersion"), std::nullopt);
  EXPECT_EQ(zp::QueryVersionValue("", "x"), std::nullopt);
  // The explicit length keeps the NUL inside the literal. An entry with nothing after '=' yields
  // an empty value, while one without '=' yields none.
  EXPECT_EQ(zp::QueryVersionValue(std::string("a=1\0b=", 6), "b"), "");  // last entry without its NUL
  EXPECT_EQ(zp::QueryVersionValue("novalue", "novalue"), std::nullopt);
}
