#pragma once
// Log files are read by their owner and the owner's group only (0640): they
// name players, sessions and hosts.
#include <cstdio>
#include <string>

namespace Zephorama::platform {

inline constexpr unsigned kLogFileMode = 0640;

// Creates the file with the log file mode when it does not exist yet, so
// that no one else can open it in the moment before its mode is set; an
// existing file is left as it is.
void CreateLogFile(const std::string& path);

// Gives an open file the log file mode (a file left by an older agent may
// have a wider one).
void RestrictToLogFileMode(std::FILE* file);

}  // namespace Zephorama::platform
