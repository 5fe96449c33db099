/*
 * Drives the one shared ConsolePrinter and checks its text, its return values and the foreground
 * colour it leaves behind. Captured output serves for plain text, since no colour sequences appear
 * there; a pseudo terminal in place of standard output makes them visible. The current colour and
 * the standard output descriptor belong to the whole process, so each test or helper that changes
 * them has to put them back.
 */
#include "common/ConsolePrinter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/console.h"

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

namespace {

// The intensity bit selects the bright variant, which a terminal receives as code 92.
constexpr std::uint16_t kBrightGreen = zp::kConsoleGreen | zp::kConsoleIntensity;

class ConsolePrinterTest : public ::testing::Test {
 protected:
  zg::ConsolePrinter& printer_ = zg::ConsolePrinter::instance();

  void TearDown() override {
    // Captured and discarded, so that nothing the colour reset may write ends up in the test
    // output.
    testing::internal::CaptureStdout();
    zp::SetConsoleForeground(zp::kConsoleDefaultForeground);
    testing::internal::GetCapturedStdout();
  }
};

// Standard output on a pseudo terminal in raw mode while it lives; what the
// process wrote there is read back from the master side.
class PseudoTerminalStdout {
 public:
  // An early return leaves saved_ at -1: Ready() is then false, standard output is unchanged, and
  // the destructor has at most the master to close.
  PseudoTerminalStdout() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // Without raw mode the terminal would turn each "\n" into "\r\n", and the exact comparisons
    // would fail.
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    // Text still buffered belongs to the old output, so it is flushed before the descriptor is
    // switched.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
  }

  ~PseudoTerminalStdout() {
    // Comes before the close, or standard output would be left on a terminal without a master.
    Restore();
    if (master_ >= 0) ::close(master_);
  }

  bool Ready() const { return saved_ >= 0; }

  void Restore() {
    // Makes a second call harmless: tests restore early and the destructor does so again.
    if (saved_ < 0) return;
    // Pushes buffered text into the terminal while it is still standard output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  // Reads what arrives until `finished` is set and the terminal has been
  // quiet for 100 ms (or thirty seconds passed). Reading on while writers are
  // still busy keeps them from blocking on the small terminal buffer.
  std::string Drain(const std::atomic<bool>& finished) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) {
        // Looked at only when nothing is waiting, so text that arrived before the flag was set is
        // still read.
        if (finished) break;
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      // On Linux, once the last slave descriptor is closed and the data used up, the read fails,
      // and the loop ends here without waiting for a quiet spell.
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  int master_ = -1;
  int saved_ = -1;
};

}  // namespace

TEST_F(ConsolePrinterTest, PrintsThePrefixedLine) {
  testing::internal::CaptureStdout();
  const bool printed = printer_.Print("abc", 1);
  const bool printed_string = printer_.PrintWString("\xe4\xb8\xad drive D:/", 0);
  const bool empty = printer_.Print("", 3);
  // The explicit length of 5 keeps "cd" in the string; the printed line still ends at the NUL, yet
  // the call returns true.
  const bool inner_nul = printer_.PrintWString(std::string("ab\0cd", 5), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[+]abc\n[+]\xe4\xb8\xad drive D:/\n[+]\n[+]ab\n");
  EXPECT_TRUE(printed);
  EXPECT_TRUE(printed_string);
  EXPECT_TRUE(empty);
  EXPECT_TRUE(inner_nul);
}

TEST_F(ConsolePrinterTest, UnknownTypeOrNullTextPrintsNothing) {
  // A colour other than the default, so that a refused call which reset the colour would be
  // noticed.
  zp::SetConsoleForeground(kBrightGreen);
  testing::internal::CaptureStdout();
  // Types 0 to 3 are valid, so 4 and -1 lie just outside the range.
  const bool four = printer_.Print("abc", 4);
  const bool negative = printer_.PrintWString("abc", -1);
  const bool null_text = printer_.Print(nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(four);
  EXPECT_FALSE(negative);
  EXPECT_FALSE(null_text);
  EXPECT_EQ(zp::GetConsoleForeground(), kBrightGreen);
}

TEST_F(ConsolePrinterTest, ColourComesBackAfterEachLine) {
  // Zero has no colour bit set and must come back as zero, not as the default.
  for (std::uint16_t before : {zp::kConsoleDefaultForeground, kBrightGreen, std::uint16_t{0}}) {
    SCOPED_TRACE(before);
    zp::SetConsoleForeground(before);
    testing::internal::CaptureStdout();
    for (int type = 0; type < 4; ++type) printer_.Print("x", type);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(zp::GetConsoleForeground(), before);
  }
}

TEST_F(ConsolePrinterTest, TerminalGetsTheColourAroundTheLine) {
  PseudoTerminalStdout terminal;
  ASSERT_TRUE(terminal.Ready());
  const bool red = printer_.Print("abc", 3);
  zp::SetConsoleForeground(kBrightGreen);
  const bool yellow = printer_.Print("d", 2);
  const bool white = printer_.Print("e", 0);
  zp::SetConsoleForeground(zp::kConsoleDefaultForeground);
  terminal.Restore();
  // Set from the start because the writing is over; these few bytes wait in the terminal buffer
  // until they are read.
  const std::atomic<bool> finished{true};
  // The second and last rows come from the direct colour changes. The others are printed lines,
  // each followed by the colour in force before it: 39 for the default, then 92 for bright green.
  const std::string expected =
      "\033[91m[+]abc\n\033[39m"
      "\033[92m"
      "\033[93m[+]d\n\033[92m"
      "\033[97m[+]e\n\033[92m"
      "\033[39m";
  EXPECT_EQ(terminal.Drain(finished), expected);
  EXPECT_TRUE(red && yellow && white);
}

TEST_F(ConsolePrinterTest, WithoutStandardOutputNothingIsPrinted) {
  testing::internal::CaptureStdout();
  // From here until the descriptor is put back there are no assertions: a failure message would be
  // lost, and a file opened meanwhile could take over the number of standard output.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDOUT_FILENO);
  const bool printed = printer_.Print("abc", 1);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(printed);
  EXPECT_EQ(zp::GetConsoleForeground(), zp::kConsoleDefaultForeground);
}

TEST_F(ConsolePrinterTest, LinesAndTheirColoursFromSeveralThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::string padding(100, '.');
  const auto text = [&padding](int t, int i) {
    return std::to_string(t) + "-" + std::to_string(i) + padding;
  };
  // Indexed by thread number, which each thread also passes as its type.
  const std::string colours[kThreads] = {"\033[97m", "\033[92m", "\033[93m", "\033[91m"};
  const std::string restore = "\033[39m";
  std::set<std::string> expected;
  std::size_t expected_size = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      // The restoring sequence is left out, because the loop below splits the output at it; the
      // size counts it.
      const std::string chunk = colours[t] + "[+]" + text(t, i) + "\n";
      expected.insert(chunk);
      expected_size += chunk.size() + restore.size();
    }
  }

  PseudoTerminalStdout terminal;
  ASSERT_TRUE(terminal.Ready());
  // The terminal buffer is small: read while the threads print.
  std::atomic<bool> finished{false};
  // Started before the writers: about 90 KB are printed, and with nobody reading they would block
  // and never finish.
  auto reader = std::async(std::launch::async, [&] { return terminal.Drain(finished); });
  std::vector<std::future<void>> printers;
  for (int t = 0; t < kThreads; ++t) {
    printers.push_back(std::async(std::launch::async, [this, t, &text] {
      for (int i = 0; i < kLines; ++i) printer_.PrintWString(text(t, i), t);
    }));
  }
  for (auto& printer : printers) printer.wait();
  // The order matters: the writers are done, buffered text is flushed to the terminal, and only
  // then is the flag set. Set earlier, it could let the reader stop before the last bytes.
  terminal.Restore();
  finished = true;
  const std::string output = reader.get();

  // Every line is its colour, the line, and the colour put back, as one unit.
  std::set<std::string> seen;
  std::size_t start = 0;
  int chunks = 0;
  // The limit keeps wrongly repeated output from running on; anything left over fails the size
  // checks.
  while (start < output.size() && chunks <= kThreads * kLines) {
    const std::size_t end = output.find(restore, start);
    if (end == std::string::npos) break;
    const std::string chunk = output.substr(start, end - start);
    EXPECT_EQ(expected.count(chunk), 1u) << chunk.substr(0, 40);
    seen.insert(chunk);
    start = end + restore.size();
    ++chunks;
  }
  // Holds only if the output ends with a restoring sequence and no stray bytes follow it.
  EXPECT_EQ(start, output.size());
  EXPECT_EQ(output.size(), expected_size);
  // 800 different known chunks in exactly the expected number of bytes leave no room for a lost,
  // doubled or mixed line.
  EXPECT_EQ(seen.size(), expected.size());
}
