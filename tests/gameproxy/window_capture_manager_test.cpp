// The game-window tracking over the window table: the game given up when
// there is nothing to capture, the window found by the game's process and
// placed, a replaced window followed, and the sizes a player asks for.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GameProxy/CDisplayResolutionManager.h"
#include "GameProxy/CWindowCaptureManager.h"
#include "GameProxy/FBCObjectEx/IFBCGlobalStatus.h"
#include "gameproxy/window_capture_fakes.h"
#include "platform/media/display_table.h"
#include "platform/media/window_table.h"
#include "protocol_common_old.pb.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using gameproxy_test::GrabberScript;
using gameproxy_test::RecordingWindowGrabber;
using std::chrono::milliseconds;

// Any nonzero id will do: 0 is what the host returns when there is no game process, and kGamePid +
// 1 serves as a foreign process.
constexpr int kGamePid = 4242;
constexpr std::int32_t kScreenMode = zg::IFBCGlobalStatus::kGrabWindowsCaptureDesktop;
constexpr std::int32_t kWindowMode = zg::IFBCGlobalStatus::kGrabWindowsCaptureGameWindow;

// An empty optional leaves its field unset instead of writing a zero, so a case can ask for a
// width alone or for nothing.
NUX::PROTOCOLS::GameResolution Resolution(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  NUX::PROTOCOLS::GameResolution resolution;
  if (width) resolution.set_render_width(*width);
  if (height) resolution.set_render_height(*height);
  return resolution;
}

// The manager over a window table with a 1920 x 1080 screen, a display
// table whose primary device can switch to 3840 x 2160, and a recording
// grabber; the host's calls go to the grabber's journal, so that one
// journal shows the order of everything.
class WindowCaptureTest : public ::testing::Test {
 protected:
  // The tests count lines in the runtime log, so the fixture first insists that the log has a
  // path.
  void SetUp() override {
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    auto display = std::make_unique<zp::DisplayTable>();
    // The raw pointer is taken before the table moves into the resolution manager. That manager
    // then owns the table, so the pointer holds for as long as display_ does.
    display_table_ = display.get();
    zp::DisplayDevice device;
    device.name = "display0";
    device.description = "NVIDIA Test Adapter";
    device.state_flags = zp::kDisplayAttachedToDesktop | zp::kDisplayPrimary;
    display->AddDevice(device, {{1920, 1080}, {3840, 2160}}, zp::DisplaySize{1920, 1080});
    display_ = std::make_unique<zg::CDisplayResolutionManager>(std::move(display));
  }

  // Builds a fresh manager without starting it, so a test can open windows or remember a size
  // first. Passing std::nullopt gives a window table without a screen, for the case where screen
  // capture has nothing to aim at.
  zg::CWindowCaptureManager& Manager(std::optional<zp::DisplaySize> screen = zp::DisplaySize{1920, 1080}) {
    owned_windows_ = std::make_unique<zp::WindowTable>(screen);
    windows_ = owned_windows_.get();
    zg::CWindowCaptureManager::Options options;
    // The opener moves the table out of owned_windows_, so only the first call yields one. Moving
    // the unique_ptr does not move the table itself, which is why windows_ still points at it and
    // the test can change windows while the manager reads them.
    options.open_windows = [this] { return std::unique_ptr<zp::WindowSystem>(std::move(owned_windows_)); };
    options.make_grabber = RecordingWindowGrabber::Factory(script_);
    options.display = display_.get();
    // Two milliseconds between looks keeps the tests quick, because many of them wait for several
    // passes of the thread.
    options.find_pace = milliseconds(2);
    options.track_pace = milliseconds(2);
    zg::CWindowCaptureManager::Host host;
    // The id is read from the fixture at the time of the call, so a test that wants another value
    // sets game_pid_ before Start.
    host.game_pid = [this] { return game_pid_; };
    // The callbacks reach the journal through script_ when they run, so their entries land in the
    // same sequence as the grabber's own calls.
    host.pause_output = [this] { Journal().Add("pause"); };
    host.game_exit = [this](std::uint32_t code) { Journal().Add("game_exit " + std::to_string(code)); };
    host.prepare_grabber = [this](zg::IGrabObjectEx&) { Journal().Add("prepare"); };
    host.connect_encoder = [this](zg::IGrabObjectEx&) { Journal().Add("connect"); };
    manager_ = std::make_unique<zg::CWindowCaptureManager>(std::move(options), std::move(host));
    return *manager_;
  }

  zeb_test::Journal& Journal() { return script_->journal; }

  // Waits until the tracking has made `passes` more passes.
  bool Passes(int passes) { return Journal().WaitFor("Restart", Journal().Count("Restart") + passes); }

  // Copies the journal up to and including the first entry equal to `last`, or all of it if there
  // is none. In window mode the tracking keeps adding Restart entries after Start, so comparing
  // the whole journal would depend on timing.
  std::vector<std::string> EntriesUpTo(const std::string& last) {
    std::vector<std::string> entries;
    for (const std::string& entry : Journal().Entries()) {
      entries.push_back(entry);
      if (entry == last) break;
    }
    return entries;
  }

  std::optional<zp::DisplaySize> DisplaySize() { return display_table_->CurrentSize("display0"); }

  std::shared_ptr<GrabberScript> script_ = std::make_shared<GrabberScript>();
  int game_pid_ = kGamePid;
  std::unique_ptr<zp::WindowTable> owned_windows_;
  // Borrowed from the table that Manager() creates. It is null until Manager() has run, and must
  // not be used once the manager that took the table over is gone.
  zp::WindowTable* windows_ = nullptr;
  zp::DisplayTable* display_table_ = nullptr;
  std::unique_ptr<zg::CDisplayResolutionManager> display_;
  std::unique_ptr<zg::CWindowCaptureManager> manager_;  // last: its thread ends first
};

// One way to have nothing to capture. The name becomes the suffix of the test's name, and the line
// is the log text expected exactly once.
struct GiveUpCase {
  const char* name;
  std::int32_t mode;
  int game_pid;
  std::optional<zp::DisplaySize> screen;
  const char* line;
};

class WindowCaptureGiveUp : public WindowCaptureTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(WindowCaptureGiveUp, PausesTheOutputAndEndsTheGame) {
  // Taken before Start, so that the count below covers the lines this run adds.
  const zeb_test::RuntimeLogDelta log;
  game_pid_ = GetParam().game_pid;
  Manager(GetParam().screen).Start(GetParam().mode);
  ASSERT_TRUE(Journal().WaitFor("game_exit 0"));
  // Stopping before the comparison ends the thread, so no entry can still arrive after the exact
  // list has been checked.
  manager_->Stop();
  EXPECT_EQ(Journal().Entries(), (std::vector<std::string>{"pause", "game_exit 0"}));
  EXPECT_EQ(script_->made, 0);
  EXPECT_EQ(log.Of(GetParam().line), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowCaptureGiveUp,
    ::testing::Values(GiveUpCase{"WindowModeWithoutGameProcess", kWindowMode, 0, zp::DisplaySize{1920, 1080},
                                 "no game process to find the window of, game Exit!"},
                      GiveUpCase{"ScreenModeWithoutScreen", kScreenMode, kGamePid, std::nullopt,
                                 "[CFBCGameProxy::WGCObjectManager] Monitor is NULL. game Exit!"}),
    [](const auto& info) { return std::string(info.param.name); });

// A display that does not open: no stand-in takes its place; the reason is
// logged and, with nothing to capture, the game is given up in both modes.
TEST_F(WindowCaptureTest, WithoutWindowsTheReasonIsLoggedAndTheGameGivenUp) {
  // Screen mode logs the same line as for a missing screen, while window mode has its own line for
  // missing windows.
  const struct {
    std::int32_t mode;
    const char* line;
  } cases[] = {{kScreenMode, "[CFBCGameProxy::WGCObjectManager] Monitor is NULL. game Exit!"},
               {kWindowMode, "no windows to find the game's window among, game Exit!"}};
  for (const auto& c : cases) {
    const zeb_test::RuntimeLogDelta log;
    // A new script for each mode starts the journal and the grabber count from nothing. Otherwise
    // the second wait would be met at once by the first mode's game_exit entry.
    script_ = std::make_shared<GrabberScript>();
    zg::CWindowCaptureManager::Options options;
    options.open_windows = [] {
      // The opening carries a reason and no window system. The manager has to put that reason into
      // its log line, which is checked word for word below.
      zp::WindowSystemOpening none;
      none.failure = "the X display :4093 does not open";
      return none;
    };
    options.make_grabber = RecordingWindowGrabber::Factory(script_);
    // Only the process id and the exit callback are set here, so the journal can show the exit but
    // no pause.
    zg::CWindowCaptureManager::Host host;
    host.game_pid = [] { return kGamePid; };
    host.game_exit = [this](std::uint32_t code) { Journal().Add("game_exit " + std::to_string(code)); };
    zg::CWindowCaptureManager manager(std::move(options), std::move(host));
    manager.Start(c.mode);
    ASSERT_TRUE(Journal().WaitFor("game_exit 0")) << c.mode;
    manager.Stop();
    EXPECT_EQ(script_->made, 0);
    EXPECT_EQ(log.Of("[CFBCGameProxy::WGCObjectManager] the game's windows cannot be read: the X display :4093 "
                     "does not open"),
              1u);
    EXPECT_EQ(log.Of(c.line), 1u);
  }
}

TEST_F(WindowCaptureTest, ScreenModeStartsTheGrabberOnTheScreenAndTracksNothing) {
  // The order matters: the target is set before the grabber is prepared and initialised, the
  // encoder is connected only after that, and Start comes last. The full journal can be compared
  // because screen mode adds no Restart entries.
  Manager().Start(kScreenMode);
  ASSERT_TRUE(Journal().WaitFor("Start"));
  EXPECT_EQ(Journal().Entries(),
            (std::vector<std::string>{"SetCaptureScreen", "prepare", "InitGrabObject", "connect", "Start"}));
  // The stop ends the grabber with the thread (the encode manager it calls
  // into is released right after by the proxy).
  manager_->Stop();
  EXPECT_EQ(Journal().Entries(), (std::vector<std::string>{"SetCaptureScreen", "prepare", "InitGrabObject", "connect",
                                                           "Start", "Stop", "Release"}));
  // Destroying a manager that is already stopped must not release the grabber a second time.
  manager_.reset();
  EXPECT_EQ(Journal().Count("Release"), 1);
}

TEST_F(WindowCaptureTest, FindsTheTopMostShownWindowOfTheGameProcess) {
  zg::CWindowCaptureManager& manager = Manager();
  // The four windows are ruled out one by one: the first lies below the expected one, the third is
  // hidden, and the fourth belongs to another process. That leaves the second, although two
  // windows were opened after it.
  windows_->OpenWindow(kGamePid, {0, 0, 320, 200}, false);
  const zp::WindowId game = windows_->OpenWindow(kGamePid, {0, 0, 640, 480}, false);
  windows_->OpenWindow(kGamePid, {0, 0, 640, 480}, false, /*shown=*/false);
  windows_->OpenWindow(kGamePid + 1, {0, 0, 640, 480}, false);
  manager.Start(kWindowMode);
  ASSERT_TRUE(Journal().WaitFor("Start"));
  EXPECT_EQ(manager.GameWindow(), game);
  EXPECT_EQ(EntriesUpTo("Start"), (std::vector<std::string>{"SetCaptureItem " + std::to_string(game), "prepare",
                                                            "InitGrabObject", "connect", "Start"}));
}

TEST_F(WindowCaptureTest, TheWindowIsAwaitedUntilItShows) {
  zg::CWindowCaptureManager& manager = Manager();
  // Started with no window in the table, so the search has to repeat until one appears instead of
  // giving the game up.
  manager.Start(kWindowMode);
  const zp::WindowId game = windows_->OpenWindow(kGamePid, {0, 0, 640, 480}, false);
  ASSERT_TRUE(Journal().WaitFor("Start"));
  EXPECT_EQ(manager.GameWindow(), game);
  // The passes that found nothing must not have made grabbers of their own.
  EXPECT_EQ(script_->made, 1);
}

TEST_F(WindowCaptureTest, AGrabberThatCannotInitialiseIsHeldButNotStarted) {
  const zeb_test::RuntimeLogDelta log;
  // Set before the manager starts, because the thread may reach InitGrabObject as soon as it finds
  // the window.
  script_->initialises = false;
  zg::CWindowCaptureManager& manager = Manager();
  const zp::WindowId game = windows_->OpenWindow(kGamePid, {0, 0, 640, 480}, false);
  manager.Start(kWindowMode);
  ASSERT_TRUE(Journal().WaitFor("InitGrabObject"));
  // Swapping the window gives any tracking something to react to. If it ran, the journal would
  // gain a SetCaptureItem entry for 0 or for the new window. Destroying the manager then ends the
  // thread and completes the journal, which also shows that the unstarted grabber is still stopped
  // and released.
  windows_->CloseWindow(game);
  windows_->OpenWindow(kGamePid, {0, 0, 640, 480}, false);
  manager_.reset();
  // No tracking followed: the replaced window was never targeted.
  EXPECT_EQ(Journal().Entries(), (std::vector<std::string>{"SetCaptureItem " + std::to_string(game), "prepare",
                                                           "InitGrabObject", "Stop", "Release"}));
  EXPECT_EQ(log.Of("[CFBCGameProxy::StartGame] Failed InitGrabObject()"), 1u);
}

// A window as the game opens it and as the tracking should leave it; `raised` is the expected
// value of the window's `above` flag.
struct PlacementCase {
  const char* name;
  zp::WindowPlacement found;
  bool framed;
  zp::WindowPlacement placed;
  bool raised;
};

class GameWindowPlacement : public WindowCaptureTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(GameWindowPlacement, IsFramelessAndAtTheOrigin) {
  zg::CWindowCaptureManager& manager = Manager();
  const zp::WindowId game = windows_->OpenWindow(kGamePid, GetParam().found, GetParam().framed);
  manager.Start(kWindowMode);
  ASSERT_TRUE(Journal().WaitFor("Start"));
  // Several passes give the tracking time to place the window, and also show that later passes
  // leave the result alone.
  ASSERT_TRUE(Passes(3));
  const zp::WindowTable::Window window = *windows_->Find(game);
  EXPECT_FALSE(window.framed);
  EXPECT_EQ(window.placement, GetParam().placed);
  EXPECT_EQ(window.above, GetParam().raised);
  // A window that needs nothing must not be written to at all, not even with the values it already
  // has. For the {1, 1} case, found equals placed and there is no frame, so the change count has
  // to stay 0.
  if (GetParam().placed == GetParam().found && !GetParam().framed) {
    EXPECT_EQ(windows_->ChangeCount(), 0);
  }
}

// The cases pin the limits. An offset of 1 is tolerated, an offset of 2 on either axis moves the
// window to the origin and raises it, and negative offsets are left alone. A framed window at {50,
// 40} loses its frame and moves, but is not raised. The size is kept throughout.
INSTANTIATE_TEST_SUITE_P(
    Cases, GameWindowPlacement,
    ::testing::Values(PlacementCase{"FramedMovesToTheOriginFrameless", {50, 40, 640, 480}, true, {0, 0, 640, 480},
                                    false},
                      PlacementCase{"AtTheOriginUntouched", {0, 0, 640, 480}, false, {0, 0, 640, 480}, false},
                      PlacementCase{"AtOneOneUntouched", {1, 1, 640, 480}, false, {1, 1, 640, 480}, false},
                      PlacementCase{"TwoRightIsRaisedToTheOrigin", {2, 0, 640, 480}, false, {0, 0, 640, 480}, true},
                      PlacementCase{"TwoDownIsRaisedToTheOrigin", {0, 2, 800, 600}, false, {0, 0, 800, 600}, true},
                      PlacementCase{"LeftOfTheScreenUntouched", {-8, -8, 640, 480}, false, {-8, -8, 640, 480}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowCaptureTest, AReplacedWindowIsFoundAgainAndPlaced) {
  zg::CWindowCaptureManager& manager = Manager();
  const zp::WindowId first = windows_->OpenWindow(kGamePid, {0, 0, 640, 480}, false);
  manager.Start(kWindowMode);
  ASSERT_TRUE(Journal().WaitFor("Start"));
  windows_->CloseWindow(first);
  // The second window is opened only after the loss has been seen. If it came sooner, the tracking
  // could go straight from one window to the other and the state without a window would go
  // unchecked.
  ASSERT_TRUE(Journal().WaitFor("SetCaptureItem 0"));
  EXPECT_EQ(manager.GameWindow(), 0u);
  // Framed and away from the origin, so that the replacement needs the same placing as a first
  // window would.
  const zp::WindowId second = windows_->OpenWindow(kGamePid, {30, 30, 1024, 768}, true);
  ASSERT_TRUE(Journal().WaitFor("SetCaptureItem " + std::to_string(second)));
  // The new target can appear in the journal before the window has been placed, so further passes
  // are awaited before its position is read.
  ASSERT_TRUE(Passes(2));
  EXPECT_EQ(manager.GameWindow(), second);
  EXPECT_EQ(windows_->Find(second)->placement, (zp::WindowPlacement{0, 0, 1024, 768}));
  EXPECT_FALSE(windows_->Find(second)->framed);
  EXPECT_EQ(Journal().Count("Start"), 1);  // re-aimed, not rebuilt
}

// The size asked for, either part of which may be missing, with the window placement and the
// display size expected afterwards.
struct SizeCase {
  const char* name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  zp::WindowPlacement window;
  zp::DisplaySize display;
};

class RequestedGameSize : public WindowCaptureTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RequestedGameSize, ResizesTheWindowAndEnlargesASmallScreen) {
  zg::CWindowCaptureManager& manager = Manager();
  const zp::WindowId game = windows_->OpenWindow(kGamePid, {0, 0, 640, 480}, false);
  manager.Start(kWindowMode);
  // The size must be asked for once the window is held; before that it would only be remembered.
  ASSERT_TRUE(Journal().WaitFor("Start"));
  // The results are read straight after the call, without waiting, so the window and the display
  // must both be changed by the time it returns.
  manager.AdjustResolution(Resolution(GetParam().width, GetParam().height));
  EXPECT_EQ(windows_->Find(game)->placement, GetParam().window);
  EXPECT_EQ(DisplaySize(), GetParam().display);
}

// The window changes only when both parts are given, while a width alone can still enlarge the
// display. 2560 exceeds 1920, so the display goes to 3840 x 2160, the only larger mode it has, and
// the window stays at 640 x 480. A request of 1280 fits and leaves the display as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestedGameSize,
    ::testing::Values(SizeCase{"WithinTheScreen", 1280u, 720u, {0, 0, 1280, 720}, {1920, 1080}},
                      SizeCase{"LargerThanTheScreen", 2560u, 1440u, {0, 0, 2560, 1440}, {3840, 2160}},
                      SizeCase{"OnlyAWidthWithinTheScreen", 1280u, std::nullopt, {0, 0, 640, 480}, {1920, 1080}},
                      SizeCase{"OnlyAWidthWiderThanTheScreen", 2560u, std::nullopt, {0, 0, 640, 480}, {3840, 2160}},
                      SizeCase{"Nothing", std::nullopt, std::nullopt, {0, 0, 640, 480}, {1920, 1080}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowCaptureTest, ASizeAskedBeforeTheWindowShowsIsAppliedWhenTheGrabDiffers) {
  zg::CWindowCaptureManager& manager = Manager();
  manager.AdjustResolution(Resolution(1280u, 720u));  // no window yet: only remembered
  EXPECT_EQ(display_table_->ChangeCount(), 0);
  // The grabber reports 640 x 480 while 1280 x 720 is remembered. This difference is what makes
  // the manager resize the window once it is found.
  script_->grabbed_width = 640;
  script_->grabbed_height = 480;
  manager.Start(kWindowMode);
  const zp::WindowId game = windows_->OpenWindow(kGamePid, {0, 0, 640, 480}, false);
  ASSERT_TRUE(Journal().WaitFor("Start"));
  // Here the resize comes from the manager's own thread and may follow Start, so the placement is
  // polled instead of read once.
  EXPECT_TRUE(zeb_test::WaitUntil(
      [&] { return windows_->Find(game)->placement == zp::WindowPlacement{0, 0, 1280, 720}; }));
}

}  // namespace
