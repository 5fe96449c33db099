#pragma once
// Which connection a full players' server cuts to take a newcomer: one that
// holds no seat (its handshake unfinished, or its play token refused), so
// that a flood of bare connections cannot lock the players out, and never a
// seated player.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace Zephorama::GAMESERVER {

// `addresses` are the counted remote addresses of the connections without a
// seat, oldest first. Picks the oldest of the address that holds the most of
// them (of two such addresses, the one holding the older), so that a player's
// lone connection outlasts those of an address that floods; none when the
// list is empty.
std::optional<std::size_t> PickHandshakeToEvict(const std::vector<std::string_view>& addresses);

}  // namespace Zephorama::GAMESERVER
