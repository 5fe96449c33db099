/*
 * Prints one status line at a time in the colour of its type. The public calls meet in PrintLine,
 * which adds the prefix and holds the lock while Write opens the console, sets the colour, writes
 * and restores. The helpers below PrintLine take no lock themselves and rely on that one.
 */
#include "common/ConsolePrinter.h"

#include "platform/console.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace zp = platform;

constexpr int kMessageTypes = 4;

// Foreground bits of message types 0..3: white, green, yellow, red, all bright.
constexpr std::uint16_t kTypeColours[kMessageTypes] = {
    zp::kConsoleRed | zp::kConsoleGreen | zp::kConsoleBlue | zp::kConsoleIntensity,
    zp::kConsoleGreen | zp::kConsoleIntensity,
    zp::kConsoleRed | zp::kConsoleGreen | zp::kConsoleIntensity,
    zp::kConsoleRed | zp::kConsoleIntensity,
};

}  // namespace

ConsolePrinter& ConsolePrinter::instance() {
  static ConsolePrinter printer;
  return printer;
}

ConsolePrinter::~ConsolePrinter() { Release(); }

bool ConsolePrinter::Print(const char* text, int type) {
  if (text == nullptr) return false;
  return PrintLine(text, type);
}

// The line is printed as a NUL-terminated text: it ends at an embedded NUL.
bool ConsolePrinter::PrintWString(const std::string& text, int type) {
  return Print(text.c_str(), type);
}

void ConsolePrinter::Release() { has_output_ = false; }

bool ConsolePrinter::PrintLine(const std::string& text, int type) {
  const std::string line = "[+]" + text;
  std::lock_guard<std::mutex> guard(lock_);
  return Write(line, type);
}

bool ConsolePrinter::Write(const std::string& line, int type) {
  if (!Open()) return false;
  // Valid only after Open, which has just refreshed the saved attributes; this is the colour to go
  // back to.
  const std::uint16_t previous = GetColour();
  bool printed = false;
  // The range check also protects the table index. An unknown type changes no colour and still
  // passes through Release.
  if (type >= 0 && type < kMessageTypes) {
    SetColour(kTypeColours[type]);
    printed = zp::WriteConsoleText(line + "\n");
    SetColour(previous);
  }
  Release();
  return printed;
}

bool ConsolePrinter::Open() {
  if (!zp::ConsoleAvailable()) return false;
  has_output_ = true;
  saved_attributes_ = zp::GetConsoleForeground();
  return true;
}

std::uint16_t ConsolePrinter::GetColour() const {
  return saved_attributes_ & zp::kConsoleForegroundMask;
}

void ConsolePrinter::SetColour(std::uint16_t foreground) {
  const std::uint16_t current = zp::GetConsoleForeground();
  // Only the foreground bits are replaced; the remaining attribute bits, such as the background,
  // keep their current value.
  zp::SetConsoleForeground((current & ~zp::kConsoleForegroundMask) |
                           (foreground & zp::kConsoleForegroundMask));
}

}  // namespace Zephorama::GAMESERVER
