/*
 * Checks how the system's display name is taken from release text, and how it is joined with facts
 * from uname. Parsing is tested on plain strings first; the full query then reads a temporary file
 * that each case rewrites and that is finally removed.
 */
#include "platform/os_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>


#include "support/temp_file.h"

namespace zp = Zephorama::platform;
namespace fs = std::filesystem;

TEST(OsRelease, PrettyNameIsUnquotedAndUnescaped) {
  const struct {
    // Quotes of either kind are stripped, backslash escapes resolved and a carriage return at the
    // end dropped. A commented-out line doesn't count, and without the key the result is empty.
    const char* text;
    const char* expected;
  } cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'", "Single quoted"},
      {"PRETTY_NAME=Bare", "Bare"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ now\"\r\n", "Say \"hi\" \\ now"},
      {"# PRETTY_NAME=\"comment\"\nNAME=x\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zp::ParsePrettyName(c.text), c.expected) << c.text;
}

TEST(OsRelease, NameIsCutBeforeTheFirstBarAndUnameFillsTheRest) {
  const zeb_test::TempFile release("");
  const fs::path file = release.Path();
  // Expected architecture and build come from the running kernel, so the test holds on any host.
  struct utsname system {};
  ASSERT_EQ(::uname(&system), 0);
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {"PRETTY_NAME=\"Windowsish|C:\\\\WINDOWS|part\"\n", "Windowsish"},
      {"PRETTY_NAME=\"Whole Name\"\n", "Whole Name"},
  };
  for (const auto& c : cases) {
    release.Write(c.text);
    const auto facts = zp::QueryOperatingSystem(file);
    ASSERT_TRUE(facts.has_value());
    // The first text unescapes to Windowsish|C:\WINDOWS|part, and everything from the first bar on
    // is cut.
    EXPECT_EQ(facts->name, c.name);
    EXPECT_EQ(facts->architecture, system.machine);
    EXPECT_EQ(facts->build_number, system.release);
  }
  // A missing file empties the name but must not fail the query.
  fs::remove(file);
  const auto without_file = zp::QueryOperatingSystem(file);
  ASSERT_TRUE(without_file.has_value());
  EXPECT_EQ(without_file->name, "");
  EXPECT_FALSE(without_file->architecture.empty());
}
