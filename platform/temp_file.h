#pragma once
// Private temporary files.
#include <optional>
#include <string>
#include <string_view>

namespace Zephorama::platform {

// Creates an empty file readable and writable by the owner only, in the
// system's temporary folder, whose name begins with `prefix`. Its path, or
// nothing when it could not be created.
std::optional<std::string> CreateTempFile(std::string_view prefix);

}  // namespace Zephorama::platform
