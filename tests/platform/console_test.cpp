/*
 * Checks how colour bits become terminal escapes and how the process-wide foreground colour is
 * tracked. The tracked colour is shared by the tests, so the fixture resets it after each one and
 * the next can rely on the default. Standard output is captured or closed to show the behaviour
 * without a terminal.
 */
#include "platform/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace zp = Zephorama::platform;

namespace {

// Puts the tracked colour back to the terminal default after each test.
class Console : public ::testing::Test {
 protected:
  // The capture swallows whatever the reset may write, keeping it out of the test report.
  void TearDown() override {
    testing::internal::CaptureStdout();
    zp::SetConsoleForeground(zp::kConsoleDefaultForeground);
    testing::internal::GetCapturedStdout();
  }
};

}  // namespace

TEST_F(Console, ColourEscapes) {
  const struct {
    // Red adds 1, green 2 and blue 4 to 30, and intensity adds 60: green with blue is 36, bright
    // red 91. The default has its own code, 39.
    std::uint16_t bits;
    const char* escape;
  } cases[] = {
      {zp::kConsoleDefaultForeground, "\033[39m"},
      {zp::kConsoleRed | zp::kConsoleIntensity, "\033[91m"},
      {zp::kConsoleGreen | zp::kConsoleIntensity, "\033[92m"},
      {zp::kConsoleRed | zp::kConsoleGreen | zp::kConsoleIntensity, "\033[93m"},
      {zp::kConsoleBlue | zp::kConsoleIntensity, "\033[94m"},
      {zp::kConsoleRed | zp::kConsoleGreen | zp::kConsoleBlue | zp::kConsoleIntensity, "\033[97m"},
      {0, "\033[30m"},
      {zp::kConsoleRed, "\033[31m"},
      {zp::kConsoleGreen | zp::kConsoleBlue, "\033[36m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(zp::ConsoleColourEscape(c.bits), c.escape);
  }
}

TEST_F(Console, ColourIsTrackedButNotWrittenToFilesAndPipes) {
  EXPECT_EQ(zp::GetConsoleForeground(), zp::kConsoleDefaultForeground);
  testing::internal::CaptureStdout();
  const bool set = zp::SetConsoleForeground(0xF0 | zp::kConsoleRed);
  const bool written = zp::WriteConsoleText("plain\n");
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(set);
  EXPECT_TRUE(written);
  // Captured output goes to a file, so the text arrives with no escape in front although setting
  // the colour succeeded.
  EXPECT_EQ(output, "plain\n");
  EXPECT_EQ(zp::GetConsoleForeground(), zp::kConsoleRed);  // only foreground bits kept
}

TEST_F(Console, WithoutStandardOutputThereIsNoConsole) {
  // Buffered text must leave before the descriptor closes, or it would be lost.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDOUT_FILENO);
  const bool available = zp::ConsoleAvailable();
  const bool set = zp::SetConsoleForeground(zp::kConsoleRed);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Checked after standard output is back, since a failure message printed earlier would have
  // nowhere to go.
  EXPECT_FALSE(available);
  EXPECT_FALSE(set);
  EXPECT_EQ(zp::GetConsoleForeground(), zp::kConsoleDefaultForeground);
  EXPECT_TRUE(zp::ConsoleAvailable());
}
