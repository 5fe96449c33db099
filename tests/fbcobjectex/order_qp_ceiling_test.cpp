/*
 * Checks the QP ceiling that an order sets for a channel: which rate control modes are handed it,
 * how it follows from the intra and P values, and which frame is reported as first above it.
 * SetOrder stores the pair, Ceiling gives the resulting limit, and FirstGiveWay compares a frame's
 * QP with that limit. FirstGiveWay keeps state between calls, so the order of the frames matters.
 */
#include "GameProxy/FBCObjectEx/OrderQpCeiling.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libs/encoder_runtime/EncodeApi.h"

namespace zg = Zephorama::GAMESERVER;

namespace {

TEST(OrderQpCeiling, OnlyAConstantQpEncoderIsHandedTheCeiling) {
  EXPECT_TRUE(zg::OrderQpCeiling::HandedOn(zenc::kRcConstQp));
  EXPECT_FALSE(zg::OrderQpCeiling::HandedOn(zenc::kRcVbr));
  EXPECT_FALSE(zg::OrderQpCeiling::HandedOn(zenc::kRcCbr));
  EXPECT_FALSE(zg::OrderQpCeiling::HandedOn(0xFFFFFFFFu));
}

TEST(OrderQpCeiling, TheCeilingIsTheHigherValueAndNeedsBoth) {
  const struct {
    std::int32_t intra;
    std::int32_t p;
    std::int32_t ceiling;
  } cases[] = {{40, 40, 40}, {36, 42, 42}, {45, 30, 45}, {0, 40, 0}, {40, 0, 0}, {0, 0, 0}};
  // A fresh object per row keeps the pairs apart. 36/42 gives 42, while 0/40 gives 0, which stands
  // for no ceiling rather than a limit of zero.
  for (const auto& c : cases) {
    zg::OrderQpCeiling ceiling;
    ceiling.SetOrder(c.intra, c.p);
    EXPECT_EQ(ceiling.Ceiling(), c.ceiling) << c.intra << "/" << c.p;
  }
}

TEST(OrderQpCeiling, OnlyTheFirstFrameAboveTheCeilingGivesWay) {
  const struct {
    const char* name;
    std::int32_t intra;
    std::int32_t p;
    std::vector<std::uint32_t> frame_qps;
    std::vector<bool> gives_way;
  } cases[] = {
      {"at the ceiling is within it", 40, 40, {20, 40, 41, 51, 38, 45}, {false, false, true, false, false, false}},
      {"the higher of the two values counts", 30, 35, {33, 35, 36}, {false, false, true}},
      {"without a ceiling nothing gives way", 0, 40, {51, 51}, {false, false}},
  };
  for (const auto& c : cases) {
    zg::OrderQpCeiling ceiling;
    ceiling.SetOrder(c.intra, c.p);
    for (std::size_t i = 0; i < c.frame_qps.size(); ++i) {
      // With a ceiling of 40, the QPs 20 and 40 pass, 41 returns true, and the later 51 and 45
      // return false because the report is already spent.
      EXPECT_EQ(ceiling.FirstGiveWay(c.frame_qps[i]), c.gives_way[i]) << c.name << ", frame " << i;
    }
  }
}

// A new order keeps the channel's one report: it is once per channel.
TEST(OrderQpCeiling, ANewOrderDoesNotReportTheGiveWayAgain) {
  zg::OrderQpCeiling ceiling;
  ceiling.SetOrder(30, 30);
  ASSERT_TRUE(ceiling.FirstGiveWay(31));
  ceiling.SetOrder(20, 20);
  EXPECT_EQ(ceiling.Ceiling(), 20);
  // The ceiling is now 20 and 40 lies above it, so false can only come from the report spent on
  // 31.
  EXPECT_FALSE(ceiling.FirstGiveWay(40));
}

}  // namespace
