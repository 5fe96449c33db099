// The whole schema surface (every message, field, number, label, type,
// default and enum value of the 17 schema files) compared with a checked-in
// listing, so that a changed field number or a same-width type change fails
// here instead of passing every wire test. After an intended schema change,
// regenerate the listing with ZEB_UPDATE_GOLDEN=1 (scripts/update-schema-golden.sh)
// and review its diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schema_listing.h"
#include "support/line_diff.h"

namespace {

const std::vector<std::string> kSchemaFiles = {
    "protocol_id_def.proto", "protocol_common.proto",     "zeb_indexer.proto", "data_report.proto",
    "sdk_zeb.proto",         "sdk_zeb_usb_map.proto",     "GSM_GS.proto",      "GSM_GSD.proto",
    "GSM_GAME.proto",        "GAMEBUSINESS.proto",        "protocol_common_old.proto",
    "GS_CLIENT.proto",       "ZEB_SDK.proto",             "driver.proto",      "GSINNER.proto",
    "IGA_IGP.proto",         "JSON_DATA.proto",
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool UpdateRequested() {
  const char* value = std::getenv("ZEB_UPDATE_GOLDEN");
  return value != nullptr && std::string(value) == "1";
}

TEST(SchemaGolden, ListingOfAllSchemaFilesMatchesTheCheckedInListing) {
  const std::string listing = zeb_test::SchemaListing(kSchemaFiles);
  ASSERT_EQ(listing.find("MISSING"), std::string::npos) << listing;

  const std::string golden_path = ZEB_SCHEMA_GOLDEN_PATH;
  if (UpdateRequested()) {
    std::ofstream(golden_path, std::ios::binary | std::ios::trunc) << listing;
    GTEST_SKIP() << "wrote " << golden_path << "; review its diff before committing";
  }
  const std::string golden = ReadFile(golden_path);
  ASSERT_FALSE(golden.empty()) << "no listing at " << golden_path
                               << " (ZEB_UPDATE_GOLDEN=1 writes it)";
  EXPECT_TRUE(golden == listing) << "the schemas differ from " << golden_path
                                 << "; if the change is intended, regenerate with ZEB_UPDATE_GOLDEN=1\n"
                                 << zeb_test::UnifiedLineDiff(golden, listing, "golden", "schemas");
}

// The diff that a mismatch prints names the changed line with its context.
TEST(SchemaGolden, MismatchShowsTheChangedLinesInUnifiedForm) {
  const std::string before = "file a.proto\n  message A\n    field 1 x: optional int32\n    field 2 y: optional string\n";
  const std::string after = "file a.proto\n  message A\n    field 3 x: optional int32\n    field 2 y: optional string\n";
  EXPECT_EQ(zeb_test::UnifiedLineDiff(before, after, "golden", "schemas"),
            "--- golden\n+++ schemas\n@@ -1 +1 @@\n file a.proto\n   message A\n"
            "-    field 1 x: optional int32\n+    field 3 x: optional int32\n     field 2 y: optional string\n");
  EXPECT_EQ(zeb_test::UnifiedLineDiff(before, before, "golden", "schemas"), "");
}

}  // namespace
