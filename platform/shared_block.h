#pragma once
// A named shared block that only this user may reach (mode 0600), opened or
// created with an exact size. A block that already exists is used only when
// this user owns it, no one else has any right on it and it is at least the
// size asked for; only that size is mapped, so no access can pass its end.
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/shared_memory.h"

namespace Zephorama::platform {

enum class SharedBlockError { kOpenFailed, kNotOwnerOnly, kTooSmall, kMapFailed };

struct SharedBlock {
  SharedMemoryMapping mapping;
  bool created = false;  // true when this call made the name (its bytes are zero)
};

struct SharedBlockResult {
  std::optional<SharedBlock> block;
  SharedBlockError error = SharedBlockError::kOpenFailed;
  int system_error = 0;  // errno of the failing call, 0 for a refused block
};

SharedBlockResult OpenOwnerOnlySharedBlock(std::string_view name, std::size_t size);

}  // namespace Zephorama::platform
