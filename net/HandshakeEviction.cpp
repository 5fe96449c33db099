#include "net/HandshakeEviction.h"

#include <unordered_map>

namespace Zephorama::GAMESERVER {

namespace {

struct HeldFromAddress {
  std::size_t count = 0;
  std::size_t oldest = 0;  // index of its oldest connection
};

}  // namespace

std::optional<std::size_t> PickHandshakeToEvict(const std::vector<std::string_view>& addresses) {
  // Runs at every accept of a full server: one look-up per connection.
  std::unordered_map<std::string_view, HeldFromAddress> held;
  held.reserve(addresses.size());
  for (std::size_t index = 0; index < addresses.size(); ++index) {
    HeldFromAddress& of_address = held[addresses[index]];
    if (of_address.count++ == 0) of_address.oldest = index;
  }
  std::optional<std::size_t> picked;
  std::size_t most = 0;
  for (const auto& [address, of_address] : held) {
    if (of_address.count > most || (of_address.count == most && of_address.oldest < *picked)) {
      most = of_address.count;
      picked = of_address.oldest;
    }
  }
  return picked;
}

}  // namespace Zephorama::GAMESERVER
