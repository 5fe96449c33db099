/*
 * Checks how characters and backspaces are posted to a window: first on the recording double, then
 * on the X11 poster against a private Xvfb server. For the real poster the evidence comes from the
 * far end: the test game writes what its window received into a text log, and the test compares
 * that log byte for byte. The last test covers the window lookup that gives the other tests their
 * window id. Tests that need Xvfb skip themselves when it is not installed.
 */
#include <gtest/gtest.h>

#include "tests/doubles/recording_window_key_poster.h"
#include "platform/input/x11_window_key_poster.h"
#include "test_game_window.h"

namespace {

namespace zp = Zephorama::platform;

TEST(RecordingWindowKeyPosterTest, RecordsInOrderAndRefusesNoWindow) {
  zp::RecordingWindowKeyPoster poster;
  EXPECT_EQ(poster.PostCharacter(7, U'a'), zp::PostResult::kDone);
  EXPECT_EQ(poster.PostBackspace(7), zp::PostResult::kDone);
  EXPECT_EQ(poster.PostCharacter(0, U'a'), zp::PostResult::kNoWindow);
  // The refused post to window 0 leaves no entry, so the journal holds two lines for three calls.
  EXPECT_EQ(poster.Journal(), (std::vector<std::string>{"char 7 U+0061", "backspace 7"}));
}

TEST(X11WindowKeyPosterTest, CharactersOfAnyScriptReachTheGameWindow) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::TestGameWindow game;
  ASSERT_TRUE(game.Start("poster"));
  std::unique_ptr<zp::X11WindowKeyPoster> poster = zp::X11WindowKeyPoster::Open(game.Display());
  ASSERT_NE(poster, nullptr);
  // Plain, shifted, Latin-1, CJK (a spare key code), and a character beyond
  // the basic plane.
  for (char32_t c : {U'a', U'A', U'\u00e9', U'\u4f60', U'\U0001F600'}) {
    EXPECT_EQ(poster->PostCharacter(game.Window(), c), zp::PostResult::kDone);
  }
  EXPECT_EQ(poster->PostBackspace(game.Window()), zp::PostResult::kDone);
  // Five characters and one backspace make six lines, and Log waits for that many because the game
  // receives them some time after the posts return. The characters are logged as UTF-8, so U+00E9
  // reads C3 A9 and U+1F600 takes four bytes.
  EXPECT_EQ(game.Log(6),
            "char:a\nchar:A\nchar:\xC3\xA9\nchar:\xE4\xBD\xA0\nchar:\xF0\x9F\x98\x80\nbackspace\n");
}

TEST(X11WindowKeyPosterTest, AWindowThatIsGoneIsReported) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer xvfb;
  ASSERT_FALSE(xvfb.Start().empty());
  std::unique_ptr<zp::X11WindowKeyPoster> poster = zp::X11WindowKeyPoster::Open(xvfb.Display());
  ASSERT_NE(poster, nullptr);
  // An id that names no window on the server and the id 0 get the same answer.
  EXPECT_EQ(poster->PostCharacter(0x3fffff0, U'a'), zp::PostResult::kNoWindow);
  EXPECT_EQ(poster->PostCharacter(0, U'a'), zp::PostResult::kNoWindow);
  EXPECT_EQ(poster->PostCharacter(1, U'\u0007'), zp::PostResult::kFailed);  // control characters are no text
}

TEST(X11TopLevelWindowsTest, FindsAWindowByClassAndTitleAndSeesItGo) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::TestGameWindow game;
  ASSERT_TRUE(game.Start("Launcher"));
  zp::TopLevelWindows& windows = game.Windows();
  EXPECT_EQ(windows.Find("ZebTestGame", ""), game.Window());  // an empty title matches any
  EXPECT_EQ(windows.Find("", "Launcher"), game.Window());
  EXPECT_EQ(windows.Find("OtherClass", "Launcher"), std::nullopt);
  EXPECT_EQ(windows.Find("ZebTestGame", "Other title"), std::nullopt);
  EXPECT_TRUE(windows.Exists(game.Window()));
  // RequestEnd does not promise that the window is gone when it returns, so Exists is polled until
  // it turns false.
  game.Game().RequestEnd();
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return !windows.Exists(game.Window()); }));
}

}  // namespace
