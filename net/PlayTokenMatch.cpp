#include "net/PlayTokenMatch.h"

#include <cstddef>

namespace Zephorama::GAMESERVER {

bool PlayTokenMatches(std::string_view expected, std::string_view offered) {
  // Walks the whole offered token whatever the content; a length difference
  // counts as a difference without cutting the walk short.
  unsigned difference = expected.size() == offered.size() ? 0u : 1u;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const unsigned char want = expected.empty() ? 0 : expected[i % expected.size()];
    difference |= want ^ static_cast<unsigned char>(offered[i]);
  }
  return difference == 0;
}

}  // namespace Zephorama::GAMESERVER
