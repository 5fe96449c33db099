/*
 * Checks how AddProtectPathAndMD5 fills the protect_files map, which leads from a file's path to
 * its MD5 digest. The tests lay out real files, links and pipes in a temporary folder and run the
 * function on a fresh GSInitParam. Where files are expected the map is compared as a whole, so a
 * surplus entry fails as surely as a missing one. Files that cannot be digested are absent from
 * the map, and the log is where the tests look for them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/LogMessage.h"
#include "main/ProtectFiles.h"
#include "test_support.h"

namespace zg = Zephorama::GAMESERVER;
namespace fs = std::filesystem;
using namespace zeb_test;
using Files = std::map<std::string, std::string>;

namespace {

// Digests are compared as text, so they must come out as lowercase hex. An empty file has a digest
// too and is recorded like the others.
constexpr const char* kMd5OfAbc = "900150983cd24fb0d6963f7d28e17f72";
constexpr const char* kMd5OfEmpty = "d41d8cd98f00b204e9800998ecf8427e";

}  // namespace

TEST(AddProtectPathAndMD5, SingleFileIsRecordedUnderItsConfiguredPath) {
  TempFolder folder("protect-file");
  WriteFile(folder / "game.exe", "abc");
  zg::GSInitParam param;
  // The "/./" must survive in the key: the path is recorded as configured, not normalised.
  zg::AddProtectPathAndMD5(param, folder.path().string() + "/./game.exe");
  EXPECT_EQ(param.protect_files, (Files{{folder.path().string() + "/./game.exe", kMd5OfAbc}}));
}

TEST(AddProtectPathAndMD5, FolderIsWalkedToEveryDepthAndRecordsOnlyFiles) {
  TempFolder folder("protect-tree");
  const std::string root = folder.path().string();
  WriteFile(root + "/a.dll", "abc");
  WriteFile(root + "/data/b.pak", "");
  WriteFile(root + "/data/deep/er/c.pak", "abc");
  // An empty folder adds nothing to the map, so its log line is the proof that the walk went
  // there.
  fs::create_directories(root + "/data/empty");
  RuntimeLogWatch watch;
  zg::GSInitParam param;
  zg::AddProtectPathAndMD5(param, root + "/");  // a trailing separator adds none
  EXPECT_EQ(param.protect_files, (Files{{root + "/a.dll", kMd5OfAbc},
                                        {root + "/data/b.pak", kMd5OfEmpty},
                                        {root + "/data/deep/er/c.pak", kMd5OfAbc}}));
  EXPECT_TRUE(watch.Saw("[AddProtectPathAndMD5] path dir:" + root + "/data/empty"));
  EXPECT_TRUE(watch.Saw("[AddProtectPathAndMD5] path file:" + root + "/a.dll, md5:" + kMd5OfAbc));
}

TEST(AddProtectPathAndMD5, UnreadableFileIsLoggedAndLeftOut) {
  TempFolder folder("protect-unreadable");
  const std::string dangling = folder / "gone.bin";
  // The link's target is never created, so the name exists in the folder but cannot be opened.
  fs::create_symlink(folder.path() / "nowhere", dangling);
  RuntimeLogWatch watch;
  zg::GSInitParam param;
  zg::AddProtectPathAndMD5(param, dangling);
  EXPECT_TRUE(param.protect_files.empty());
  EXPECT_TRUE(watch.Saw("[AddProtectPathAndMD5] path file:" + dangling + " md5 failed."));
}

// A FIFO would block the digest until a writer came and /dev/zero would
// never end: both count as files that cannot be opened.
TEST(AddProtectPathAndMD5, SpecialFilesAreLoggedAndLeftOut) {
  TempFolder folder("protect-special");
  const std::string root = folder.path().string();
  WriteFile(root + "/game.exe", "abc");
  // An assertion, because without the pipe the checks below would have nothing to find.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root + "/zero");
  RuntimeLogWatch watch;
  zg::GSInitParam param;
  zg::AddProtectPathAndMD5(param, root);
  EXPECT_EQ(param.protect_files, (Files{{root + "/game.exe", kMd5OfAbc}}));
  // The same param is used again, so a size still at 1 shows that a special file named directly is
  // left out just like one met in a walk.
  zg::AddProtectPathAndMD5(param, "/dev/zero");
  EXPECT_EQ(param.protect_files.size(), 1u);
  for (const std::string& path : {root + "/pipe", root + "/zero", std::string("/dev/zero")}) {
    EXPECT_TRUE(watch.Saw("[AddProtectPathAndMD5] path file:" + path + " md5 failed.")) << path;
  }
}

TEST(AddProtectPathAndMD5, FolderLinkLoopIsWalkedOnce) {
  TempFolder folder("protect-loop");
  const std::string root = folder.path().string();
  WriteFile(root + "/game/x.bin", "abc");
  // The link points back at its own parent. Followed without a check it would also yield
  // game/again/x.bin, game/again/again/x.bin and so on.
  fs::create_directory_symlink(root + "/game", root + "/game/again");
  zg::GSInitParam param;
  zg::AddProtectPathAndMD5(param, root + "/game");
  EXPECT_EQ(param.protect_files, (Files{{root + "/game/x.bin", kMd5OfAbc}}));
}
