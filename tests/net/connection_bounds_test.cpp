#include "net/ConnectionBounds.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace {

using Zephorama::GAMESERVER::ConnectionBounds;
using Admission = ConnectionBounds::Admission;

// An address at its own bound is over it even when every place is taken: a
// full server makes room only for a newcomer whose address has some, so no
// flood from one address cuts the connections of others. A slot given back
// makes room again.
TEST(ConnectionBounds, AnAddressAtItsBoundIsOverItEvenWhenEveryPlaceIsTaken) {
  const auto bounds = std::make_shared<ConnectionBounds>(ConnectionBounds::Limits{3, 2});
  auto a1 = bounds->Admit("a");
  auto a2 = bounds->Admit("a");
  ASSERT_EQ(a1.admission, Admission::kAdmitted);
  ASSERT_EQ(a2.admission, Admission::kAdmitted);
  EXPECT_EQ(bounds->Admit("a").admission, Admission::kOverAddress);
  auto b1 = bounds->Admit("b");
  ASSERT_EQ(b1.admission, Admission::kAdmitted);

  const auto full_b = bounds->Admit("b");
  EXPECT_EQ(full_b.admission, Admission::kOverAll);
  EXPECT_EQ(full_b.in_all, 3u);
  EXPECT_EQ(full_b.of_address, 1u);
  const auto full_a = bounds->Admit("a");
  EXPECT_EQ(full_a.admission, Admission::kOverAddress);
  EXPECT_EQ(full_a.of_address, 2u);

  EXPECT_EQ(a1.slot.address(), "a");
  a1.slot = ConnectionBounds::Slot();  // given back at once, as an evicted connection's is
  EXPECT_TRUE(a1.slot.address().empty());
  const auto b2 = bounds->Admit("b");
  EXPECT_EQ(b2.admission, Admission::kAdmitted);
  EXPECT_EQ(bounds->Admit("c").admission, Admission::kOverAll);
}

}  // namespace
