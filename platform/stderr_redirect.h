#pragma once
// Sends the process's standard error stream to a file.
#include <string>

namespace Zephorama::platform {

// Reopens standard error (descriptor 2) for writing on `path`, creating the
// file or emptying it. Returns false and leaves stderr unchanged on failure.
bool RedirectStandardError(const std::string& path);

}  // namespace Zephorama::platform
