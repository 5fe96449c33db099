#pragma once
// Sends the process's standard error stream to a file.
#include <string>
#include <system_error>

namespace Zephorama::platform {

// Reopens standard error (descriptor 2) for writing on `path`, creating the
// file or emptying it. On failure returns the reason and leaves stderr
// unchanged; an empty code on success.
std::error_code RedirectStandardError(const std::string& path);

}  // namespace Zephorama::platform
