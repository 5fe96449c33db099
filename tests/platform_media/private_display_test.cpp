// A test's private Xvfb server answers only the test's own processes: a
// display number is taken again as soon as its server ends, and a process
// of another test that still names it (a game left running, an agent that
// starts a game late) must not reach the new test's server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/temp_folder.h"
#include "support/xvfb_server.h"

namespace {

// Whether a child process with `authority` in XAUTHORITY (none when empty)
// opens `display`.
bool ChildOpens(const std::string& display, const std::string& authority) {
  const pid_t child = fork();
  if (child == 0) {
    if (authority.empty()) {
      unsetenv("XAUTHORITY");
    } else {
      setenv("XAUTHORITY", authority.c_str(), 1);
    }
    Display* connection = XOpenDisplay(display.c_str());
    _exit(connection != nullptr ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PrivateXvfb, AnswersOnlyTheProcessesOfItsOwnTest) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer server;
  const std::string display = server.Start("320x240x24");
  ASSERT_FALSE(display.empty());
  EXPECT_TRUE(ChildOpens(display, zeb_test::XAuthority::Path()));

  // Another test's process: its own cookie, or none at all.
  zeb_test::TempFolder other{"zeb-other-test"};
  const std::string other_authority = (other.path() / "authority").string();
  const std::string cookie = "\xff\xff" + std::string("\0\0\0\0\0\x12", 6) + "MIT-MAGIC-COOKIE-1" +
                             std::string("\0\x10", 2) + std::string(16, 'x');
  FILE* file = std::fopen(other_authority.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(cookie.data(), 1, cookie.size(), file), cookie.size());
  std::fclose(file);
  EXPECT_FALSE(ChildOpens(display, other_authority));
  EXPECT_FALSE(ChildOpens(display, ""));
}

}  // namespace
