#pragma once
// The console is the process's standard output. Colours are ANSI escapes,
// written only when standard output is a terminal; files and pipes get the
// plain text. The layer keeps the current foreground as console colour bits
// so that reading and setting the colour behave like a console's attributes.
#include <cstdint>
#include <string>
#include <string_view>

namespace Zephorama::platform {

// Foreground colour bits.
constexpr std::uint16_t kConsoleBlue = 0x1;
constexpr std::uint16_t kConsoleGreen = 0x2;
constexpr std::uint16_t kConsoleRed = 0x4;
constexpr std::uint16_t kConsoleIntensity = 0x8;
constexpr std::uint16_t kConsoleForegroundMask = 0xF;
// The terminal's own default foreground; the state before any colour is set.
constexpr std::uint16_t kConsoleDefaultForeground = kConsoleRed | kConsoleGreen | kConsoleBlue;

// True when standard output (descriptor 1) is open.
bool ConsoleAvailable();

// The current foreground bits.
std::uint16_t GetConsoleForeground();

// Makes the given foreground bits current (other bits are ignored) and, on a
// terminal, writes the escape for them. False when there is no console.
bool SetConsoleForeground(std::uint16_t bits);

// The escape that selects the foreground: the default-colour escape for
// kConsoleDefaultForeground, a (bright, with the intensity bit) colour else.
std::string ConsoleColourEscape(std::uint16_t bits);

// Writes the text to standard output through stdio and flushes it. True when
// all of it was written.
bool WriteConsoleText(std::string_view text);

}  // namespace Zephorama::platform
