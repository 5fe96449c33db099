// The lock keys (Caps, Num and Scroll Lock) put back as they were found at a
// game's start, on a private Xvfb server that does not reset (as a desktop's
// server): at the game's end, by the crash road, which waits until the
// server has applied its request, and after a kill by the next agent through
// the record the killed one left. The display's LED mask shows them (Caps 1,
// Num 2), as `xset q` does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/input/server_lock_keys.h"
#include "platform/input/x_session.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"
// After Xlib, which the server helper includes.
#include <X11/XKBlib.h>

namespace {

namespace zp = Zephorama::platform;
namespace fs = std::filesystem;
using LockKeys = zp::ServerLockKeys;

constexpr unsigned long kCapsLed = 1;
constexpr unsigned long kNumLed = 2;

class ServerLockKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    display_name_ = xvfb_.Start("320x240x24");
    ASSERT_FALSE(display_name_.empty());
    display_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_EQ(Leds(), 0u);
  }
  void TearDown() override {
    xvfb_.Resume();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  unsigned long Leds() {
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    return state.led_mask;
  }
  // Locks Caps and Num Lock as `leds` shows them, as a player's taps would.
  void SetLeds(unsigned long leds) {
    constexpr unsigned kCaps = LockMask;
    constexpr unsigned kNum = Mod2Mask;  // Num Lock's modifier in Xvfb's keymap
    XkbLockModifiers(display_, XkbUseCoreKbd, kCaps | kNum, ((leds & kCapsLed) ? kCaps : 0) | ((leds & kNumLed) ? kNum : 0));
    XSync(display_, False);
    ASSERT_EQ(Leds(), leds);
  }
  // An agent's object with its records in the test's folder.
  std::unique_ptr<LockKeys> Agent() const {
    auto keys = std::make_unique<LockKeys>(display_name_);
    keys->KeepRecordsIn(records_.path());
    return keys;
  }

  zeb_test::XvfbServer xvfb_;
  std::string display_name_;
  Display* display_ = nullptr;
  zeb_test::TempFolder records_{"zeb-lock-keys"};
};

TEST_F(ServerLockKeysTest, TheGamesEndPutsTheLockKeysBackAsFound) {
  SetLeds(kNumLed);
  LockKeys keys(display_name_);
  const LockKeys::NoteOutcome noted = keys.NoteFoundState();
  EXPECT_EQ(noted.result, LockKeys::Note::kNoted);
  EXPECT_EQ(noted.record_failure, "no folder for it is set");
  SetLeds(kCapsLed);
  EXPECT_EQ(keys.NoteFoundState().result, LockKeys::Note::kNoted);  // the first state is kept
  EXPECT_EQ(keys.RestoreFoundState(), LockKeys::Restore::kRestored);
  EXPECT_EQ(Leds(), kNumLed);
  EXPECT_EQ(keys.RestoreFoundState(), LockKeys::Restore::kNotNoted);

  // Untouched, nothing is put back.
  EXPECT_EQ(keys.NoteFoundState().result, LockKeys::Note::kNoted);
  EXPECT_EQ(keys.RestoreFoundState(), LockKeys::Restore::kAsFound);
  EXPECT_EQ(Leds(), kNumLed);

  LockKeys absent(":4093");  // nothing listens there
  EXPECT_EQ(absent.NoteFoundState().result, LockKeys::Note::kNoDisplay);
  EXPECT_EQ(absent.RestoreFoundState(), LockKeys::Restore::kNotNoted);
}

// A child agent notes the lock keys, the player toggles them, and the child
// takes the crash road while the server is held still: it does not end
// until the server has run and put the lock keys back, and they are as
// found at once (a request still unread when a client ends is dropped).
TEST_F(ServerLockKeysTest, TheCrashRoadEndsOnlyOnceTheLockKeysAreBack) {
  SetLeds(kNumLed);
  int noted[2], go[2];
  ASSERT_EQ(pipe(noted), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LockKeys keys(display_name_);
    const char ready = keys.NoteFoundState().result == LockKeys::Note::kNoted ? 'n' : 'x';
    char word = 0;
    if (write(noted[1], &ready, 1) != 1 || read(go[0], &word, 1) != 1) _exit(2);
    _exit(keys.RestoreFoundStateAtCrash(std::chrono::minutes(1)) == LockKeys::CrashRestore::kRestored ? 0 : 3);
  }
  char ready = 0;
  ASSERT_EQ(read(noted[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'n');
  SetLeds(kCapsLed);
  ASSERT_TRUE(xvfb_.Pause());
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  const bool ended_while_held =
      zeb_test::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(1));
  xvfb_.Resume();
  if (!ended_while_held) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  EXPECT_FALSE(ended_while_held);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Leds(), kNumLed);
  for (const int fd : {noted[0], noted[1], go[0], go[1]}) close(fd);
}

// While a state is noted its record holds it, locked: another agent leaves
// it alone. The game's end drops it, whether the lock keys had to be put
// back or not.
TEST_F(ServerLockKeysTest, ARecordOfTheFoundStateIsKeptAndLockedOnlyWhileItIsNoted) {
  SetLeds(kNumLed);
  std::unique_ptr<LockKeys> agent = Agent();
  const fs::path record = agent->RecordPath();
  EXPECT_EQ(record, records_.path() / ("x-lock-keys-" + display_name_));
  const LockKeys::NoteOutcome noted = agent->NoteFoundState();
  ASSERT_EQ(noted.result, LockKeys::Note::kNoted);
  EXPECT_EQ(noted.record_failure, "");
  EXPECT_TRUE(fs::exists(record));
  SetLeds(kCapsLed);
  EXPECT_EQ(Agent()->RestoreLeftFoundState(), LockKeys::Left::kOwnerRuns);
  EXPECT_EQ(Leds(), kCapsLed);
  EXPECT_EQ(agent->RestoreFoundState(), LockKeys::Restore::kRestored);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(Agent()->RestoreLeftFoundState(), LockKeys::Left::kNoRecord);

  EXPECT_EQ(agent->NoteFoundState().result, LockKeys::Note::kNoted);
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(agent->RestoreFoundState(), LockKeys::Restore::kAsFound);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(Leds(), kNumLed);
}

// A kill leaves the lock keys as the player toggled them, and the record
// unlocked: the next agent puts them back as the killed one found them and
// drops the record.
TEST_F(ServerLockKeysTest, AfterAKillTheNextAgentPutsTheLockKeysBackAsFound) {
  SetLeds(kNumLed);
  int noted[2];
  ASSERT_EQ(pipe(noted), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<LockKeys> keys = Agent();
    const char ready = keys->NoteFoundState().result == LockKeys::Note::kNoted ? 'n' : 'x';
    if (write(noted[1], &ready, 1) != 1) _exit(2);
    pause();  // until killed
    _exit(3);
  }
  char ready = 0;
  ASSERT_EQ(read(noted[0], &ready, 1), 1);
  close(noted[0]);
  close(noted[1]);
  SetLeds(kCapsLed);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(ready, 'n');
  EXPECT_EQ(Leds(), kCapsLed);
  std::unique_ptr<LockKeys> next = Agent();
  ASSERT_TRUE(fs::exists(next->RecordPath()));
  EXPECT_EQ(next->RestoreLeftFoundState(), LockKeys::Left::kRestored);
  EXPECT_EQ(Leds(), kNumLed);
  EXPECT_FALSE(fs::exists(next->RecordPath()));
  EXPECT_EQ(next->RestoreLeftFoundState(), LockKeys::Left::kNoRecord);
}

// A record whose state is missing, out of range or not the lock keys' own
// changes nothing and stays; one whose display went away stays too.
TEST_F(ServerLockKeysTest, ARecordThatDoesNotSayAWholeStateChangesNothing) {
  SetLeds(kCapsLed);
  const fs::path record = Agent()->RecordPath();
  const char* const kTexts[] = {
      "display :1\npid 1\n",
      "display :1\npid 1\nlock modifiers 18\n",
      "display :1\npid 1\nlock modifiers 256\nlocked modifiers 16\n",
      "display :1\npid 1\nlock modifiers 18\nlocked modifiers 16",
      "display :1\npid 1\nlock modifiers 18\nlocked modifiers -2\n",
      "display :1\npid 1\nlock modifiers 16\nlocked modifiers 18\n",
  };
  for (const char* text : kTexts) {
    std::ofstream(record, std::ios::trunc) << text;
    EXPECT_EQ(Agent()->RestoreLeftFoundState(), LockKeys::Left::kUnreadableRecord) << text;
    EXPECT_TRUE(fs::exists(record)) << text;
    EXPECT_EQ(Leds(), kCapsLed) << text;
  }
  std::ofstream(record, std::ios::trunc) << "display :1\npid 1\nlock modifiers 18\nlocked modifiers 16\n";
  auto absent = std::make_unique<LockKeys>(":4093");  // nothing listens there
  absent->KeepRecordsIn(records_.path());
  const fs::path absent_record = absent->RecordPath();
  fs::copy_file(record, absent_record);
  EXPECT_EQ(absent->RestoreLeftFoundState(), LockKeys::Left::kNoDisplay);
  EXPECT_TRUE(fs::exists(absent_record));
  EXPECT_EQ(Agent()->RestoreLeftFoundState(), LockKeys::Left::kRestored);
  EXPECT_EQ(Leds(), kNumLed);
}

}  // namespace
