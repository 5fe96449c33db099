/*
 * Runs a table of address lists through PickHandshakeToEvict and compares the index it returns, or
 * nullopt for an empty list.
 */
#include "net/HandshakeEviction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace {

using Zephorama::GAMESERVER::PickHandshakeToEvict;

struct PickCase {
  const char* what;
  std::vector<std::string_view> addresses;  // oldest first
  // An index into `addresses`. For p, f, f the address f holds two entries against one, so its
  // oldest, index 1, is expected although p is older.
  std::optional<std::size_t> picked;
};

TEST(HandshakeEviction, TheOldestOfTheAddressHoldingTheMostIsCut) {
  const PickCase cases[] = {
      {"nothing to cut", {}, std::nullopt},
      {"one", {"a"}, 0},
      {"the oldest when each address holds one", {"a", "b", "c"}, 0},
      {"a lone player outlasts an older flooding address", {"p", "f", "f"}, 1},
      {"a lone player's newer connection is not the one", {"f", "g", "f", "g", "f", "p"}, 0},
      {"of two addresses holding as many, the one holding the older", {"g", "f", "f", "g"}, 0},
      {"the most crowded address wins over age", {"a", "a", "b", "c", "c", "c"}, 3},
  };
  for (const PickCase& c : cases) EXPECT_EQ(PickHandshakeToEvict(c.addresses), c.picked) << c.what;
}

}  // namespace
