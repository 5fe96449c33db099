/*
 * Tests registry access through a key object over a store that keeps keys as folders under a
 * system root. The fixture sets up a temporary root, and tests fill the store through platform
 * functions, then read it back through RegistryKey. This separates the two sides: what the store
 * holds is known before the key object is asked. The cases cover opening and creating, reading
 * values as text, closing, and paths that try to climb out of the hive.
 */
#include "common/RegistryKey.h"

#include <gtest/gtest.h>

#include "support/temp_system_root.h"
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace fs = std::filesystem;

namespace {

// A system root in a fresh temporary folder for each test.
class RegistryKeyTest : public ::testing::Test {
 protected:
  // The program's key, created and filled through the store.
  zp::RegistryHandle MakeProgramKey() {
    // Also works when the key exists already: the create call then opens it, as in the test with
    // security attributes. A failure is recorded but does not stop the caller.
    zp::RegistryHandle key;
    EXPECT_TRUE(zp::CreateRegistryKey(zp::LocalMachineRoot(), "SOFTWARE\\zephorama",
                                      zp::kRegistryKeyAllAccess, nullptr, key));
    return key;
  }

  // Declared first because root_ and key_folder_ are computed from it in declaration order.
  zeb_test::TempSystemRoot temp_root_{"zeb-regkey"};
  const fs::path root_ = temp_root_.path();
  // The backslash in the key path "SOFTWARE\zephorama" becomes one folder level below the hive's
  // folder.
  const fs::path key_folder_ = root_ / "etc" / "registry" / "HKLM" / "SOFTWARE" / "zephorama";
};

}  // namespace

TEST_F(RegistryKeyTest, MissingKeyStaysClosedUnlessCreated) {
  zg::RegistryKey reader(zp::LocalMachineRoot(), "SOFTWARE\\zephorama",
                         zp::kRegistryKeyAllAccess, false);
  EXPECT_FALSE(reader.IsOpen());
  // A failed open must leave no folder behind.
  EXPECT_FALSE(fs::exists(key_folder_));

  zg::RegistryKey created(zp::LocalMachineRoot(), "SOFTWARE\\zephorama",
                          zp::kRegistryKeyAllAccess, true);
  EXPECT_TRUE(created.IsOpen());
  EXPECT_TRUE(fs::is_directory(key_folder_));
  std::string value;
  // A newly created key holds no values, so the query fails although the key is open.
  EXPECT_FALSE(created.QueryString("indexer", value));
}

TEST_F(RegistryKeyTest, CreateWithSecurityAttributesGetsTheirModeAndCanRead) {
  const zp::RegistrySecurity security{fs::perms::owner_all};
  // Read access is granted by the create whatever was asked for.
  zg::RegistryKey key(zp::LocalMachineRoot(), "SOFTWARE\\zephorama", 0, true, &security);
  ASSERT_TRUE(key.IsOpen());
  EXPECT_EQ(fs::status(key_folder_).permissions(), fs::perms::owner_all);
  // SOFTWARE was missing as well and was made by the same call, so it carries the same mode.
  EXPECT_EQ(fs::status(key_folder_.parent_path()).permissions(), fs::perms::owner_all);
  ASSERT_TRUE(zp::WriteRegistryString(MakeProgramKey(), "indexer", "ws://idx"));
  std::string value;
  EXPECT_TRUE(key.QueryString("indexer", value));
  EXPECT_EQ(value, "ws://idx");
}

TEST_F(RegistryKeyTest, ValuesAreTextUpToTheFirstZeroByteWhateverTheirType) {
  const zp::RegistryHandle store = MakeProgramKey();
  ASSERT_TRUE(zp::WriteRegistryString(store, "empty", ""));
  ASSERT_TRUE(zp::WriteRegistryString(store, "refresh_token", "t0k\xe4\xb8\xad"));
  ASSERT_TRUE(zp::WriteRegistryBinary(store, "no_zero", "raw"));
  // The explicit length 5 keeps the bytes after the zero; without it the string would be built as
  // "ab" and the cut would go untested.
  ASSERT_TRUE(zp::WriteRegistryBinary(store, "inner_zero", std::string("ab\0cd", 5)));
  ASSERT_TRUE(zp::WriteRegistryDword(store, "dword", 0x00636261));  // bytes 61 62 63 00
  // Eight zero bytes: the first one ends the text at once, so the query succeeds with "".
  ASSERT_TRUE(zp::WriteRegistryQword(store, "zero", 0));

  zg::RegistryKey key(zp::LocalMachineRoot(), "SOFTWARE\\zephorama", zp::kRegistryKeyAllAccess,
                      false);
  ASSERT_TRUE(key.IsOpen());
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},   {"refresh_token", "t0k\xe4\xb8\xad"}, {"no_zero", "raw"},
      {"inner_zero", "ab"}, {"dword", "abc"},                {"zero", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to a known text before each query, so that a success which should give "" has to
    // overwrite it.
    std::string value = "previous";
    EXPECT_TRUE(key.QueryString(c.name, value));
    EXPECT_EQ(value, c.text);
  }
  std::string value = "previous";
  EXPECT_FALSE(key.QueryString("missing", value));
  // A failed query leaves the caller's string as it was, so callers can preset a default.
  EXPECT_EQ(value, "previous");
}

TEST_F(RegistryKeyTest, ClosedKeyLeavesTheCallersStringUntouched) {
  ASSERT_TRUE(zp::WriteRegistryString(MakeProgramKey(), "indexer", "ws://idx"));
  zg::RegistryKey key(zp::LocalMachineRoot(), "SOFTWARE\\zephorama", zp::kRegistryKeyAllAccess,
                      false);
  // The value exists and the key is open, so the failing query below can only come from Close.
  ASSERT_TRUE(key.IsOpen());
  key.Close();
  EXPECT_FALSE(key.IsOpen());
  std::string value = "previous";
  EXPECT_FALSE(key.QueryString("indexer", value));
  EXPECT_EQ(value, "previous");
  key.Close();  // closing twice is harmless
  EXPECT_FALSE(key.IsOpen());
}

TEST_F(RegistryKeyTest, KeyPathsLeavingTheHiveAreRefusedEvenWithCreate) {
  // Starting in HKLM, the second path enters SOFTWARE and climbs three levels, to HKLM, registry
  // and etc, so it would make etc/escaped. The third would make registry/escaped. The last shows
  // that forward slashes count as separators too.
  for (const char* path : {"..", "SOFTWARE\\..\\..\\..\\escaped", "..\\escaped", "a/../../b"}) {
    SCOPED_TRACE(path);
    zg::RegistryKey key(zp::LocalMachineRoot(), path, zp::kRegistryKeyAllAccess, true);
    EXPECT_FALSE(key.IsOpen());
  }
  // Refusal must also come before any folder is made, so the places these paths could reach are
  // checked.
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
  EXPECT_FALSE(fs::exists(root_ / "etc" / "escaped"));
  EXPECT_FALSE(fs::exists(root_ / "etc" / "registry" / "escaped"));
}

TEST_F(RegistryKeyTest, KeyEqualToItsParentClosesWithoutHarmToTheParent) {
  const zp::RegistryHandle parent = MakeProgramKey();
  ASSERT_TRUE(zp::WriteRegistryString(parent, "indexer", "ws://idx"));
  {
    // An empty sub-path names the parent key itself. The inner block ends this object's life while
    // the parent handle is still in use.
    zg::RegistryKey same(parent, "", zp::kRegistryKeyAllAccess, true);
    EXPECT_TRUE(same.IsOpen());
  }
  // Opens through the parent handle again, which would fail if the first object's end had closed
  // it.
  zg::RegistryKey again(parent, "", zp::kRegistryKeyAllAccess, false);
  std::string value;
  EXPECT_TRUE(again.QueryString("indexer", value));
  EXPECT_EQ(value, "ws://idx");
}
