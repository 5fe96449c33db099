#pragma once
// The debugger output channel: diagnostics written before the logs exist
// (the "[ZEB]..." lines) and errors of the logging library itself.
#include <string_view>

namespace Zephorama::platform {

// Writes the text and a line end to standard error in one write, so lines
// from several threads do not interleave. Once stderr is redirected the line
// lands in the redirect file.
void OutputDebugLine(std::string_view text);

}  // namespace Zephorama::platform
