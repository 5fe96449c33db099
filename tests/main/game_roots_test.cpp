#include <gtest/gtest.h>

#include "main/GameRoots.h"
#include "platform/logical_drives.h"
#include "test_support.h"

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace fs = std::filesystem;
using namespace zeb_test;

namespace {

// Drive roots made of test folders; they are accepted when the file system
// holding them is of an accepted type.
class GameRootSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    const zp::DriveType type = zp::GetDriveType(folder_.path().string());
    if (type == zp::DriveType::kUnknown || type == zp::DriveType::kCdRom) {
      GTEST_SKIP() << "test folder lies on a file system of no accepted drive type";
    }
  }
  std::string Root(const std::string& name) {
    fs::create_directories(folder_.path() / name);
    return folder_ / name + "/";
  }

  TempFolder folder_{"drives"};
};

}  // namespace

TEST_F(GameRootSearch, OnlyDrivesHoldingTheGamesFolderBecomeRoots) {
  const std::string c = Root("c");
  const std::string d = Root("d");
  const std::string e = Root("e");
  fs::create_directories(d + "Games");
  WriteFile(e + "Games", "a file, not a folder");
  const std::string absent = (folder_.path() / "no-such-drive").string() + "/";
  RuntimeLogWatch watch;
  zg::GSInitParam param;
  zg::EnumLogicalDrives("Games", param, {c, d, e, absent});
  EXPECT_EQ(param.game_roots, (std::set<std::string>{d + "Games/"}));
  EXPECT_TRUE(watch.Saw("  游戏路径"));
  EXPECT_TRUE(watch.Saw("      " + c));
  EXPECT_TRUE(watch.Saw("  不是游戏路径"));
  EXPECT_TRUE(watch.Saw("      " + absent + "  磁盘不存在  忽略"));
}

// However the folder is written, a root is the drive root, the folder and
// one "/", so that the paths below it start with it.
TEST_F(GameRootSearch, SeparatorsAroundTheFolderNameAreDropped) {
  const std::string d = Root("d");
  fs::create_directories(d + "Games");
  for (const char* written : {"/Games", "Games/", "//Games//"}) {
    zg::GSInitParam param;
    zg::EnumLogicalDrives(written, param, {d});
    EXPECT_EQ(param.game_roots, (std::set<std::string>{d + "Games/"})) << written;
  }
  zg::GSInitParam only_separators;
  zg::EnumLogicalDrives("/", only_separators, {d});
  EXPECT_TRUE(only_separators.game_roots.empty());
}

TEST_F(GameRootSearch, ProbeAnswers) {
  const std::string root = Root("p");
  fs::create_directories(root + "Games/sub");
  EXPECT_TRUE(zg::ProbeGameDir(root, "Games"));
  EXPECT_TRUE(zg::ProbeGameDir(root, "Games/sub"));
  EXPECT_FALSE(zg::ProbeGameDir(root, "Missing"));
  EXPECT_FALSE(zg::ProbeGameDir(root + "no-such/", "Games"));
}

TEST(GameRootSearchOnHost, FixedDrivesAreSearched) {
  // Whatever the host's drives hold, a folder name that exists nowhere finds
  // no root and the search itself does not fail.
  zg::GSInitParam param;
  zg::EnumLogicalDrives("zeb-no-such-games-folder", param);
  EXPECT_TRUE(param.game_roots.empty());
}
