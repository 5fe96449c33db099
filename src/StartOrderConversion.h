#pragma once
// Turns the indexer's start order into the manager's start message, so that
// the session path carries both the same way.
#include <cstdint>

namespace Q9::PROTOCOLS {
class StartAppStream;
}  // namespace Q9::PROTOCOLS

namespace NUX::PROTOCOLS {
class GSMStartGame;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

// The start message for `order` on the host of `container_id`; fields the
// order has no counterpart for stay unset.
NUX::PROTOCOLS::GSMStartGame BuildGSMStartGame(const Q9::PROTOCOLS::StartAppStream& order,
                                              std::int64_t container_id);

}  // namespace Zephorama::GAMESERVER
