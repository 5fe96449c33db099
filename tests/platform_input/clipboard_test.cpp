/*
 * Checks the clipboards and the refusal to act without a display. The in-memory double is tested
 * alone, then the objects opened with no DISPLAY set, then the X11 clipboard between two clients
 * of a private Xvfb server. Those X11 tests let one client own the text and the other read it,
 * since only a read by another client shows that a text was served and taken.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/input/window_key_poster.h"
#include "platform/input/x11_clipboard.h"
#include "tests/doubles/recording_clipboard.h"
#include "support/xvfb_server.h"

namespace {

namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

TEST(RecordingClipboardTest, KeepsWhatWasSetInOrder) {
  zp::RecordingClipboard clipboard(std::string("before"));
  EXPECT_EQ(clipboard.ReadText(), "before");
  EXPECT_EQ(clipboard.SetText("player"), zp::ClipboardResult::kDone);
  // The double counts a text as taken at once, though nobody has read it.
  EXPECT_TRUE(clipboard.WaitTaken(0ms));
  clipboard.Clear();
  EXPECT_EQ(clipboard.ReadText(), std::nullopt);
  // Clear empties the current text but not the history, and the text given at construction was
  // never set, so it is not listed.
  EXPECT_EQ(clipboard.History(), (std::vector<std::string>{"player"}));
}

// Without a display the agent has no clipboard and no window to post keys
// to: a paste or a posted character fails where the log can show it, and
// nothing stands in for them in memory.
TEST(NoDisplayInputTest, TheClipboardAndTheKeyPosterRefuseEverything) {
  ::unsetenv("DISPLAY");
  // Opening still returns an object, never null here; its calls are what fail.
  const std::unique_ptr<zp::Clipboard> clipboard = zp::OpenClipboard();
  EXPECT_EQ(clipboard->BackendName(), "none");
  EXPECT_EQ(clipboard->SetText("player"), zp::ClipboardResult::kFailed);
  EXPECT_EQ(clipboard->ReadText(), std::nullopt);
  EXPECT_FALSE(clipboard->WaitTaken(0ms));
  const std::unique_ptr<zp::WindowKeyPoster> poster = zp::OpenWindowKeyPoster();
  EXPECT_EQ(poster->BackendName(), "none");
  EXPECT_EQ(poster->PostCharacter(1, U'a'), zp::PostResult::kFailed);
  EXPECT_EQ(poster->PostBackspace(1), zp::PostResult::kFailed);
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests use both
    // clipboards without checking them.
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(server_.Start().empty());
    ours_ = zp::X11Clipboard::Open(server_.Display());
    other_ = zp::X11Clipboard::Open(server_.Display());
    ASSERT_NE(ours_, nullptr);
    ASSERT_NE(other_, nullptr);
  }

  // Declared first and so destroyed last, after both clients have closed their connections to it.
  zeb_test::XvfbServer server_;
  std::unique_ptr<zp::X11Clipboard> ours_;
  std::unique_ptr<zp::X11Clipboard> other_;  // another program on the display
};

TEST_F(X11ClipboardTest, ServesItsTextToAnotherClientAndKnowsItWasTaken) {
  EXPECT_EQ(ours_->ReadText(), std::nullopt);  // no owner yet
  // Characters of one, two and three bytes in UTF-8: 8 characters in 13 bytes, which must arrive
  // unchanged.
  const std::string text = "h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD";
  ASSERT_EQ(ours_->SetText(text), zp::ClipboardResult::kDone);
  // Has to come before the read below, which is what turns the answer to true. During that read
  // this thread is busy in other_, so ours_ must answer without being called.
  EXPECT_FALSE(ours_->WaitTaken(20ms));
  EXPECT_EQ(other_->ReadText(), text);
  EXPECT_TRUE(ours_->WaitTaken(1s));
}

TEST_F(X11ClipboardTest, ClearEmptiesTheClipboardAndAnotherOwnerTakesOver) {
  ASSERT_EQ(ours_->SetText("secret"), zp::ClipboardResult::kDone);
  ours_->Clear();
  EXPECT_EQ(other_->ReadText(), std::nullopt);
  ASSERT_EQ(other_->SetText("theirs"), zp::ClipboardResult::kDone);
  EXPECT_EQ(ours_->ReadText(), "theirs");
  // Taking the clipboard back replaces the other owner's text.
  ASSERT_EQ(ours_->SetText("ours"), zp::ClipboardResult::kDone);
  EXPECT_EQ(other_->ReadText(), "ours");
}

TEST_F(X11ClipboardTest, RefusesTextsAboveTheBound) {
  // The bound itself is still allowed: one byte more is refused, exactly kMaxTextBytes is set and
  // reaches the other client whole.
  const std::string huge(zp::X11Clipboard::kMaxTextBytes + 1, 'a');
  EXPECT_EQ(ours_->SetText(huge), zp::ClipboardResult::kFailed);
  EXPECT_EQ(ours_->SetText(std::string(zp::X11Clipboard::kMaxTextBytes, 'a')), zp::ClipboardResult::kDone);
  EXPECT_EQ(other_->ReadText()->size(), zp::X11Clipboard::kMaxTextBytes);
}

}  // namespace
