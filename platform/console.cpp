/*
 * Keeps the current foreground as one atomic set of bits and turns it into ANSI escapes. Setting a
 * colour masks and stores the bits, then on a terminal sends the escape through the same flushed
 * stdio write as other text, so colour and text keep their order. When output goes to a file or
 * pipe, the stored bits still change.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace Zephorama::platform {

namespace {

std::atomic<std::uint16_t> current_foreground{kConsoleDefaultForeground};

// ANSI numbers colours red = 1, green = 2, blue = 4; the console bits differ.
int AnsiColourIndex(std::uint16_t bits) {
  int index = 0;
  if ((bits & kConsoleRed) != 0) index |= 1;
  if ((bits & kConsoleGreen) != 0) index |= 2;
  if ((bits & kConsoleBlue) != 0) index |= 4;
  return index;
}

}  // namespace

bool ConsoleAvailable() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

std::uint16_t GetConsoleForeground() { return current_foreground.load(); }

bool SetConsoleForeground(std::uint16_t bits) {
  if (!ConsoleAvailable()) return false;
  bits &= kConsoleForegroundMask;
  current_foreground.store(bits);
  if (::isatty(STDOUT_FILENO) == 1) WriteConsoleText(ConsoleColourEscape(bits));
  return true;
}

std::string ConsoleColourEscape(std::uint16_t bits) {
  bits &= kConsoleForegroundMask;
  // Red, green and blue without intensity (0x7) count as the default, so code 37 is never
  // produced; with intensity (0xF) the result is 97.
  if (bits == kConsoleDefaultForeground) return "\033[39m";
  const int base = (bits & kConsoleIntensity) != 0 ? 90 : 30;
  return "\033[" + std::to_string(base + AnsiColourIndex(bits)) + "m";
}

bool WriteConsoleText(std::string_view text) {
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  const bool flushed = std::fflush(stdout) == 0;
  return written == text.size() && flushed;
}

}  // namespace Zephorama::platform
