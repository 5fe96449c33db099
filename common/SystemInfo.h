#pragma once
// Small facts about the machine, and the system's narrow-text conversion.
#include <string>

namespace Zephorama::GAMESERVER {

// The processor brand text (leading blanks kept; empty on processors without
// the brand functions). False only when an exception was caught.
bool GetCpuBrandString(std::string& brand);

// The narrow (ANSI code page) form of a text up to its first NUL: the text
// itself when it is valid UTF-8, empty otherwise.
std::string WideToAnsi(const std::string& text);

}  // namespace Zephorama::GAMESERVER
