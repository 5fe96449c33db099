#pragma once
// The process's limit on open files. A process starts with the soft limit
// its parent left (often 1024), far below what the system allows it; the
// agent takes what the hard limit grants, so that players, the engine and
// the indexer link never compete for the last few descriptors.
#include <cstdint>
#include <optional>
#include <system_error>

namespace Zephorama::platform {

struct OpenFilesLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // UINT64_MAX: unlimited
};

struct OpenFilesRaise {
  OpenFilesLimit before;
  OpenFilesLimit after;
  std::error_code error;  // the limit could not be read or raised; after == before
};

// The current limits; nothing when they cannot be read.
std::optional<OpenFilesLimit> CurrentOpenFilesLimit();

// The soft limit that `limit` allows: the hard limit, or the kernel's
// ceiling on descriptors (`kernel_ceiling`) when the hard limit is unlimited.
std::uint64_t RaisedSoftLimit(const OpenFilesLimit& limit, std::uint64_t kernel_ceiling);

// Raises the soft limit on open files to what the hard limit allows.
OpenFilesRaise RaiseOpenFilesLimit();

}  // namespace Zephorama::platform
