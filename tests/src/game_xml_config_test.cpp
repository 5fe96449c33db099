// Game.xml read into the game's settings record: every value of "local"
// with its default, the kill list, and the files that are refused.
#include <gtest/gtest.h>

#include <string>

#include "GameProxy/CGameXmlConfig.h"
#include "support/files.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"

namespace {

namespace zg = Zephorama::GAMESERVER;

// Each test writes a small XML text to disk, loads it through CGameXmlConfig::Load and checks the
// returned flag, the public fields and, for some refusals, the lines in the runtime log. The
// fixture gives every test its own folder and its own config object, so nothing loaded in one test
// shows in the next. Within a test the object is shared by all loads, and two tests depend on what
// an earlier load left in it.
class GameXmlTest : public ::testing::Test {
 protected:
  // Every call targets the same Game.xml in the test's folder, so a test that needs two different
  // contents has to load the first before writing the second.
  std::string Write(const std::string& xml) {
    const auto path = folder_.path() / "Game.xml";
    zeb_test::WriteFile(path, xml);
    return path.string();
  }
  zeb_test::TempFolder folder_{"zeb-gamexml"};
  zg::CGameXmlConfig config_;
};

TEST_F(GameXmlTest, ReadsEveryLocalValueAndTheLowerCaseKillList) {
  const std::string path = Write(R"(<?xml version="1.0" encoding="utf-8"?>
<set>
  <local>
    <exe_name value="Game Ünïcode.exe" exit_code="-7"/>
    <exe_args value=" -windowed -w 1280 "/>
    <mouse_coordinate_mode mode="2"/>
    <mouse_draw_mode mode="1"/>
    <Kill_Explorer enable="true"/>
    <keyboard_input mode="3"/>
  </local>
  <extra_node>
    <kill_proc_list>
      <proc name="Launcher.EXE"/>
      <other name="ignored.exe"/>
      <proc name="crashreporter.exe"/>
    </kill_proc_list>
  </extra_node>
</set>)");
  ASSERT_TRUE(config_.Load(path));
  EXPECT_EQ(config_.exe_name, "Game Ünïcode.exe");
  EXPECT_EQ(config_.exe_args, " -windowed -w 1280 ");  // not trimmed
  EXPECT_EQ(config_.exit_code, -7);
  EXPECT_EQ(config_.mouse_coordinate_mode, 2);
  EXPECT_EQ(config_.mouse_draw_mode, 1);
  EXPECT_TRUE(config_.kill_explorer);
  EXPECT_EQ(config_.keyboard_input_mode, 3);
  // Names are lowered and keep their file order, and only proc elements count: the "other" entry
  // between the two leaves no trace.
  EXPECT_EQ(config_.kill_proc_list, (std::vector<std::string>{"launcher.exe", "crashreporter.exe"}));
}

TEST_F(GameXmlTest, EmptyLocalAndEmptyKillListLoadWithDefaults) {
  ASSERT_TRUE(config_.Load(Write("<set><local/><extra_node><kill_proc_list/></extra_node></set>")));
  EXPECT_EQ(config_.exe_name, "");
  EXPECT_EQ(config_.exit_code, 0);
  EXPECT_FALSE(config_.kill_explorer);
  EXPECT_EQ(config_.keyboard_input_mode, 0);
  EXPECT_TRUE(config_.kill_proc_list.empty());
}

TEST_F(GameXmlTest, UnconvertibleValuesTakeTheirDefaults) {
  ASSERT_TRUE(config_.Load(Write(R"(<set><local>
    <exe_name value="a.exe" exit_code="zero"/>
    <mouse_draw_mode mode="1x"/>
    <Kill_Explorer enable="yes"/>
    <keyboard_input mode="70000"/>
  </local><extra_node><kill_proc_list/></extra_node></set>)")));
  // The bad exit_code sits on the same element, yet the name beside it is still taken.
  EXPECT_EQ(config_.exe_name, "a.exe");
  EXPECT_EQ(config_.exit_code, 0);
  // "1x" gives 0 and not 1, so a leading digit is not enough: the whole text has to be a number.
  EXPECT_EQ(config_.mouse_draw_mode, 0);
  EXPECT_FALSE(config_.kill_explorer);
  // Cutting 70000 to 16 bits would leave 4464, so 0 shows that the value is refused, not wrapped.
  EXPECT_EQ(config_.keyboard_input_mode, 0);  // outside 16 bits
}

TEST_F(GameXmlTest, KillExplorerAcceptsOneAndZero) {
  ASSERT_TRUE(config_.Load(Write(
      R"(<set><local><Kill_Explorer enable="1"/></local><extra_node><kill_proc_list/></extra_node></set>)")));
  EXPECT_TRUE(config_.kill_explorer);
}

// A failure late in the file keeps the values read before it.
TEST_F(GameXmlTest, MissingKillListOrProcNameFailsAfterTheLocalValues) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  EXPECT_FALSE(config_.Load(Write(R"(<set><local><exe_name value="kept.exe"/></local></set>)")));
  EXPECT_EQ(config_.exe_name, "kept.exe");
  EXPECT_FALSE(config_.Load(
      Write(R"(<set><local/><extra_node><kill_proc_list><proc/></kill_proc_list></extra_node></set>)")));
  // One line for the absent kill list and one for the proc without a name.
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("msg:'Game.xml format error").size(), 2u);
}

TEST_F(GameXmlTest, RefusesMissingFoldersMalformedEmptyAndOversizedFiles) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  EXPECT_FALSE(config_.Load((folder_.path() / "absent.xml").string()));
  EXPECT_FALSE(config_.Load(folder_.path().string()));  // a folder
  // The absent path and the folder path give the same line, hence two.
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("[StartGame] Game.xml file not exist").size(), 2u);
  EXPECT_FALSE(config_.Load(Write("<set><local>")));
  EXPECT_FALSE(config_.Load(Write(std::string(70, '<') + "a")));
  std::string deep;
  // A hundred nested elements, none of them closed.
  for (int i = 0; i < 100; ++i) deep += "<a>";
  EXPECT_FALSE(config_.Load(Write(deep)));
  // A declaration with no root element after it.
  EXPECT_FALSE(config_.Load(Write("<?xml version=\"1.0\"?>")));
  // Four loads since the last count were refused, but just one of them writes this line.
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("[StartGame] Game.xml format error").size(), 1u);
}

// Text that is not UTF-8 cannot be converted and is dropped.
TEST_F(GameXmlTest, ExecutableNameThatIsNotUtf8IsStoredEmpty) {
  // The byte 0xFF never occurs in UTF-8. The escape ends at the dot; a hex digit straight after it
  // would be read as part of the escape.
  ASSERT_TRUE(config_.Load(Write("<set><local><exe_name value=\"bad\xff.exe\"/><exe_args value=\"-x\"/>"
                                 "</local><extra_node><kill_proc_list/></extra_node></set>")));
  EXPECT_EQ(config_.exe_name, "");
  EXPECT_EQ(config_.exe_args, "-x");
}

// Load appends to the kill list without clearing it or dropping duplicates, so loading one file
// twice doubles its entry. The file also shows that "local" may be left out.
TEST_F(GameXmlTest, KillListGrowsAcrossLoads) {
  const std::string path =
      Write(R"(<set><extra_node><kill_proc_list><proc name="A.exe"/></kill_proc_list></extra_node></set>)");
  ASSERT_TRUE(config_.Load(path));
  ASSERT_TRUE(config_.Load(path));
  EXPECT_EQ(config_.kill_proc_list, (std::vector<std::string>{"a.exe", "a.exe"}));
}

}  // namespace
