#pragma once
// Names of shared blocks and events that this process created for its peers.
// They are removed when the process ends cleanly, so that no stale block or
// event of one agent meets the next one on the host; a peer that still holds
// one keeps it until it lets go. A crash leaves them for inspection.
#include <cstddef>
#include <string_view>

namespace Zephorama::platform {

enum class NamedObjectKind { kSharedMemory, kEvent };

// Notes a name this process created (a name noted twice is removed once).
void RemoveNameAtCleanExit(NamedObjectKind kind, std::string_view name);

// Removes every noted name and forgets it; how many were removed.
std::size_t RemoveNamesOfCleanExit();

}  // namespace Zephorama::platform
