#pragma once
// Play-token check for the validate callback of the websocket server.
#include <string_view>

namespace Zephorama::GAMESERVER {

// True when the offered token equals the expected one. The time taken does
// not depend on where the two differ, so a peer cannot guess it byte by byte.
bool PlayTokenMatches(std::string_view expected, std::string_view offered);

}  // namespace Zephorama::GAMESERVER
