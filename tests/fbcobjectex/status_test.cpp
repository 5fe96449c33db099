// The shared status: its starting values and the draw-cursor byte.
#include <gtest/gtest.h>

#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"

namespace {

namespace zg = Zephorama::GAMESERVER;

TEST(GlobalStatusTest, StartsWithTheDefaultsTable) {
  zg::CFBCGlobalStatus status;
  EXPECT_EQ(status.GetFrameRate(), 120);
  EXPECT_EQ(status.GetRunState(), 0);
  EXPECT_EQ(status.GetGrabMode(), zg::IFBCGlobalStatus::kGrabNone);
  EXPECT_EQ(status.GetMultiEncoderMode(), 1);
  EXPECT_EQ(status.GetSyncMode(), 0);
  EXPECT_EQ(status.GetDrawCursor(), 0);
  EXPECT_EQ(status.GetOwner(), nullptr);
}

TEST(GlobalStatusTest, DrawCursorReadsOnlyTheLowByte) {
  zg::CFBCGlobalStatus status;
  // 256 is 0x100, whose low byte is 0, so a nonzero stored value can read as off; 257 is 0x101 and
  // reads 1, and 0x1FF reads 0xFF.
  for (const auto& [stored, read] : std::vector<std::pair<int, int>>{{1, 1}, {256, 0}, {257, 1}, {0x1FF, 0xFF}}) {
    status.SetDrawCursor(stored);
    EXPECT_EQ(status.GetDrawCursor(), read) << stored;
  }
}

// The reads come after the last setter, so a setter that overwrote another one's word would show.
// The values also differ from the starting ones, for example 60 instead of 120 and multi-encoder
// mode 0 instead of 1, so a setter that stored nothing would show too.
TEST(GlobalStatusTest, SettersStoreEachWordAlone) {
  zg::CFBCGlobalStatus status;
  status.SetFrameRate(60);
  status.SetRunState(1);
  status.SetGrabMode(zg::IFBCGlobalStatus::kGrabWindowsCaptureGameWindow);
  status.SetMultiEncoderMode(0);
  status.SetSyncMode(1);
  EXPECT_EQ(status.GetFrameRate(), 60);
  EXPECT_EQ(status.GetRunState(), 1);
  EXPECT_EQ(status.GetGrabMode(), zg::IFBCGlobalStatus::kGrabWindowsCaptureGameWindow);
  EXPECT_EQ(status.GetMultiEncoderMode(), 0);
  EXPECT_EQ(status.GetSyncMode(), 1);
}

}  // namespace
