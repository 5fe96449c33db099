/*
 * Exercises a registry kept on disk, where a key is a folder below etc/registry/HKLM and a value
 * is a file whose extension gives its type. The fixture supplies a fresh system root, CreateKey
 * makes the keys a test needs, and the test then compares what the registry calls return with the
 * folders and files they leave. Access rights belong to the handle, so one folder can be opened
 * for reading through one handle and for writing through another.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/temp_system_root.h"

namespace zp = Zephorama::platform;
namespace fs = std::filesystem;

namespace {

// A system root in a fresh temporary folder for each test.
class RegistryStore : public ::testing::Test {
 protected:
  // A failure is recorded with EXPECT because ASSERT cannot leave a function that returns a value;
  // the test then goes on with the handle as the call left it.
  zp::RegistryHandle CreateKey(const std::string& path, std::uint32_t access =
                                                            zp::kRegistryKeyAllAccess) {
    zp::RegistryHandle key;
    EXPECT_TRUE(zp::CreateRegistryKey(zp::LocalMachineRoot(), path, access, nullptr, key));
    return key;
  }

  // A failed read becomes nullopt, which keeps a missing value apart from an empty one that reads
  // as "".
  static std::optional<std::string> Read(const zp::RegistryHandle& key, const std::string& name) {
    std::string data;
    if (!zp::ReadRegistryValue(key, name, data)) return std::nullopt;
    return data;
  }

  // Has to stay ahead of root_ and hive_, since members are initialised in the order of
  // declaration and both derive from it.
  zeb_test::TempSystemRoot temp_root_{"zeb-registry"};
  const fs::path root_ = temp_root_.path();
  const fs::path hive_ = root_ / "etc" / "registry" / "HKLM";
};

}  // namespace

TEST_F(RegistryStore, HiveFollowsTheSystemRootAndComesIntoBeingWithTheFirstKey) {
  EXPECT_EQ(zp::LocalMachineRoot().folder, hive_);
  EXPECT_EQ(zp::LocalMachineRoot().access, zp::kRegistryKeyAllAccess);
  zp::RegistryHandle key;
  // Opening does not create: the folder is not there yet, so the call fails and the handle stays
  // null.
  EXPECT_FALSE(zp::OpenRegistryKey(zp::LocalMachineRoot(), "SOFTWARE\\zephorama",
                                   zp::kRegistryKeyRead, key));
  EXPECT_TRUE(key.IsNull());

  // Creation makes the missing SOFTWARE folder on the way to zephorama.
  key = CreateKey("SOFTWARE\\zephorama", zp::kRegistryKeyRead);
  EXPECT_EQ(key.folder, hive_ / "SOFTWARE" / "zephorama");
  EXPECT_EQ(key.access, zp::kRegistryKeyRead);
  EXPECT_TRUE(fs::is_directory(hive_ / "SOFTWARE" / "zephorama"));

  zp::RegistryHandle opened;
  ASSERT_TRUE(zp::OpenRegistryKey(zp::LocalMachineRoot(), "SOFTWARE\\zephorama",
                                  zp::kRegistryKeyRead, opened));
  EXPECT_EQ(opened, key);
  zp::CloseRegistryKey(opened);
  EXPECT_TRUE(opened.IsNull());
}

TEST_F(RegistryStore, EmptyKeyPathIsTheParentItself) {
  const zp::RegistryHandle parent = CreateKey("SOFTWARE");
  zp::RegistryHandle key;
  ASSERT_TRUE(zp::OpenRegistryKey(parent, "", zp::kRegistryKeyAllAccess, key));
  EXPECT_EQ(key, parent);
  ASSERT_TRUE(zp::CreateRegistryKey(parent, "", zp::kRegistryKeyAllAccess, nullptr, key));
  EXPECT_EQ(key, parent);
}

TEST_F(RegistryStore, KeyPathsThatCouldLeaveTheirParentAreRefused) {
  const zp::RegistryHandle parent = CreateKey("SOFTWARE");
  // Dot components are refused even where the path would end up inside the parent, as in
  // "a\\.\\b". A leading, trailing or doubled backslash leaves an empty component, and a forward
  // slash would act as a separator in the file system.
  const char* const refused[] = {
      "..",         ".",           "..\\..\\etc", "a\\..\\..\\b", "a\\.\\b", "\\a",
      "a\\",        "a\\\\b",      "a/b",         "../b",         "/tmp",
  };
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    zp::RegistryHandle key;
    EXPECT_FALSE(zp::OpenRegistryKey(parent, path, zp::kRegistryKeyAllAccess, key));
    EXPECT_FALSE(zp::CreateRegistryKey(parent, path, zp::kRegistryKeyAllAccess, nullptr, key));
    EXPECT_TRUE(key.IsNull());
  }
  // The explicit length keeps the NUL; without it the path would be plain "a", a valid key.
  const std::string with_nul("a\0b", 3);
  zp::RegistryHandle key;
  EXPECT_FALSE(zp::CreateRegistryKey(parent, with_nul, zp::kRegistryKeyAllAccess, nullptr, key));
  // Nothing was made anywhere: the hive holds only SOFTWARE, which is empty.
  EXPECT_TRUE(fs::is_empty(hive_ / "SOFTWARE"));
  // The single entry is etc, so a folder made directly below the root by one of the refused paths
  // would show up here as a second one.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(RegistryStore, SecurityModeAppliesToEveryFolderTheCreationMakes) {
  const zp::RegistryHandle software = CreateKey("SOFTWARE");
  // Taken before the creation to show that a folder which already exists keeps its mode.
  const auto software_mode = fs::status(hive_ / "SOFTWARE").permissions();
  // The mode lacks write permission, so for an ordinary user b could no longer be made inside a
  // once a had received it. The order in which folders are made and modes are set therefore
  // matters.
  const zp::RegistrySecurity security{fs::perms::owner_read | fs::perms::owner_exec};
  zp::RegistryHandle key;
  ASSERT_TRUE(zp::CreateRegistryKey(software, "a\\b", zp::kRegistryKeyRead, &security, key));
  EXPECT_EQ(fs::status(hive_ / "SOFTWARE" / "a").permissions(), security.mode);
  EXPECT_EQ(fs::status(hive_ / "SOFTWARE" / "a" / "b").permissions(), security.mode);
  EXPECT_EQ(fs::status(hive_ / "SOFTWARE").permissions(), software_mode);
  fs::permissions(hive_ / "SOFTWARE" / "a", fs::perms::owner_all);  // so clean-up can remove b

  // Without security attributes new folders get the process's default mode.
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(zp::CreateRegistryKey(software, "c", zp::kRegistryKeyRead, nullptr, key));
  // The mask can only be read by setting it, hence the pair of umask calls above. With a mask of
  // 022 the expected mode is 0777 & ~022 = 0755.
  EXPECT_EQ(static_cast<::mode_t>(fs::status(hive_ / "SOFTWARE" / "c").permissions()),
            0777 & ~mask);
}

TEST_F(RegistryStore, CreatingBelowAKeyNeedsTheCreateRight) {
  CreateKey("SOFTWARE\\existing");
  zp::RegistryHandle reader;
  ASSERT_TRUE(
      zp::OpenRegistryKey(zp::LocalMachineRoot(), "SOFTWARE", zp::kRegistryKeyRead, reader));
  zp::RegistryHandle key;
  EXPECT_FALSE(zp::CreateRegistryKey(reader, "new", zp::kRegistryKeyRead, nullptr, key));
  EXPECT_FALSE(fs::exists(hive_ / "SOFTWARE" / "new"));
  // The key exists already, so nothing has to be made and the read-only parent is enough.
  EXPECT_TRUE(zp::CreateRegistryKey(reader, "existing", zp::kRegistryKeyRead, nullptr, key));
}

TEST_F(RegistryStore, ValuesReadBackAsTheRegistryReturnsThem) {
  const zp::RegistryHandle key = CreateKey("SOFTWARE\\zephorama");
  // Holds a NUL and a byte above 0x7F, so a read that stopped at the NUL would return one byte
  // instead of three.
  const std::string binary("\x01\x00\xff", 3);
  ASSERT_TRUE(zp::WriteRegistryString(key, "indexer", "wss://127.0.0.1:9000"));
  ASSERT_TRUE(zp::WriteRegistryString(key, "empty", ""));
  ASSERT_TRUE(zp::WriteRegistryBinary(key, "blob", binary));
  ASSERT_TRUE(zp::WriteRegistryDword(key, "port", 0x01020304u));
  ASSERT_TRUE(zp::WriteRegistryQword(key, "big", 0x0102030405060708ull));
  // An empty name is the key's default value; its file name is the bare extension, ".sz".
  ASSERT_TRUE(zp::WriteRegistryString(key, "", "default value"));

  EXPECT_EQ(Read(key, "indexer"), "wss://127.0.0.1:9000");
  EXPECT_EQ(Read(key, "empty"), "");
  EXPECT_EQ(Read(key, "blob"), binary);
  // Numbers read back as little-endian bytes, lowest first: 0x01020304 gives 04 03 02 01.
  EXPECT_EQ(Read(key, "port"), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(Read(key, "big"), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(Read(key, ""), "default value");
  EXPECT_EQ(Read(key, "missing"), std::nullopt);

  // The stored form: bytes for strings, decimal text for numbers.
  const fs::path folder = hive_ / "SOFTWARE" / "zephorama";
  std::ifstream port(folder / "port.dword");
  std::string text;
  port >> text;
  // 0x01020304 is 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 = 16909060.
  EXPECT_EQ(text, "16909060");
  EXPECT_TRUE(fs::exists(folder / "blob.binary"));
  EXPECT_TRUE(fs::exists(folder / "indexer.sz"));
  EXPECT_TRUE(fs::exists(folder / ".sz"));
}

TEST_F(RegistryStore, NumberFilesWrittenByHand) {
  const zp::RegistryHandle key = CreateKey("SOFTWARE");
  const fs::path folder = hive_ / "SOFTWARE";
  // White space around the digits is accepted. The largest values are 4294967295 for a dword and
  // 18446744073709551615 for a qword, and one more is refused rather than wrapped; a sign, a hex
  // prefix, trailing letters and an empty file are refused too.
  const struct {
    const char* file;
    const char* text;
    std::optional<std::string> data;
  } cases[] = {
      {"a.dword", "42\n", std::string("\x2a\0\0\0", 4)},
      {"b.dword", " 4294967295\r\n", std::string("\xff\xff\xff\xff", 4)},
      {"c.dword", "4294967296", std::nullopt},
      {"d.dword", "-1", std::nullopt},
      {"e.dword", "", std::nullopt},
      {"f.dword", "12ab", std::nullopt},
      {"g.qword", "18446744073709551615", std::string(8, '\xff')},
      {"h.qword", "18446744073709551616", std::nullopt},
      {"i.dword", "0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    zeb_test::WriteFile(folder / c.file, c.text);
    // The stem drops the extension, so "a.dword" is read as value "a". The cases use different
    // letters because their files stay in the folder, and two types under one name would not be
    // read.
    const std::string name = fs::path(c.file).stem().string();
    EXPECT_EQ(Read(key, name), c.data);
  }
}

TEST_F(RegistryStore, WritingReplacesAValueOfAnyType) {
  const zp::RegistryHandle key = CreateKey("SOFTWARE");
  ASSERT_TRUE(zp::WriteRegistryDword(key, "v", 7));
  ASSERT_TRUE(zp::WriteRegistryString(key, "v", "seven"));
  EXPECT_EQ(Read(key, "v"), "seven");
  // The type is part of the file name, so replacing a dword by a string has to remove the old file
  // as well as write the new one.
  EXPECT_FALSE(fs::exists(hive_ / "SOFTWARE" / "v.dword"));
  EXPECT_EQ(std::distance(fs::directory_iterator(hive_ / "SOFTWARE"), fs::directory_iterator()),
            1);  // no temporary file left behind

  // A value stored as two types at once is ambiguous and not read.
  zeb_test::WriteFile(hive_ / "SOFTWARE" / "v.binary", "x");
  EXPECT_EQ(Read(key, "v"), std::nullopt);
}

TEST_F(RegistryStore, AccessRightsAndValueNames) {
  CreateKey("SOFTWARE");
  zp::RegistryHandle reader;
  zp::RegistryHandle writer;
  ASSERT_TRUE(
      zp::OpenRegistryKey(zp::LocalMachineRoot(), "SOFTWARE", zp::kRegistryKeyRead, reader));
  ASSERT_TRUE(
      zp::OpenRegistryKey(zp::LocalMachineRoot(), "SOFTWARE", zp::kRegistryKeySetValue, writer));
  EXPECT_FALSE(zp::WriteRegistryString(reader, "v", "x"));
  ASSERT_TRUE(zp::WriteRegistryString(writer, "v", "x"));
  // The right to set values does not include reading them, so the writer cannot see what it has
  // just stored.
  EXPECT_EQ(Read(writer, "v"), std::nullopt);
  EXPECT_EQ(Read(reader, "v"), "x");

  EXPECT_FALSE(zp::WriteRegistryString(writer, "../escape", "x"));
  EXPECT_FALSE(zp::WriteRegistryString(writer, std::string("a\0b", 3), "x"));
  EXPECT_FALSE(fs::exists(hive_ / "escape.sz"));
  // Followed as a path, this name would lead back to the existing value v, so nullopt shows that
  // the name itself was refused.
  EXPECT_EQ(Read(reader, "../SOFTWARE/v"), std::nullopt);

  const zp::RegistryHandle null_key;
  std::string data = "kept";
  EXPECT_FALSE(zp::ReadRegistryValue(null_key, "v", data));
  // A failed read leaves the caller's string as it was.
  EXPECT_EQ(data, "kept");
  EXPECT_FALSE(zp::WriteRegistryString(null_key, "v", "x"));
  zp::RegistryHandle key;
  // An empty path means the parent itself, but a null parent is still refused.
  EXPECT_FALSE(zp::OpenRegistryKey(null_key, "", zp::kRegistryKeyRead, key));
}
