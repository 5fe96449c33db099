// The real agent executable mid-game on a private Xvfb server that does not
// reset (-noreset, as a desktop's server): the X server's key repeat, which
// the agent switches off while the game runs, is as the agent found it
// however the agent ends: SIGTERM, SIGHUP, a crash, the indexer's stop
// order, and a kill, after which the next agent puts it back from the
// record the killed one left beside the logs. The lock keys a player
// toggles are as the agent found them after each of these ends, after a
// kill through the next agent's start.
// The loss of the X server ends the agent through its crash road with a
// line naming the display.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "support/agent_start_order.h"
#include "support/files.h"
#include "support/reserved_port.h"
#include "support/wait_until.h"
#include "support/websocket_test_client.h"
#include "zeb_indexer.pb.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"
#include <X11/XKBlib.h>

namespace {

using namespace e2e_test;
namespace fs = std::filesystem;
namespace q9 = Q9::PROTOCOLS;

constexpr char kGameStarted[] = "[StartGame]Game start OK, gameid = 812";
constexpr char kNoScript[] = "import sys\nsys.stdin.read()\n";
// The display's LED mask (as `xset q` shows it) and the players' virtual keys.
constexpr unsigned long kCapsLed = 1;
constexpr unsigned long kNumLed = 2;
constexpr int kCapsLockKey = 20;
constexpr int kNumLockKey = 144;

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class AgentDisplayEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    display_name_ = xvfb_.Start("640x480x24");
    ASSERT_FALSE(display_name_.empty());
    display_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_EQ(Repeats(), true);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (peers_) EndDemoGames(peers_->sandbox.folder() / "games");
  }

  // The display's key repeat; nothing once the server is gone.
  std::optional<bool> Repeats() {
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    return state.global_auto_repeat == AutoRepeatModeOn;
  }
  unsigned long Leds() {
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    return state.led_mask;
  }
  // Locks Num Lock before any agent runs, so that "as found" is not "off".
  void LockNumLock() {
    XkbLockModifiers(display_, XkbUseCoreKbd, Mod2Mask, Mod2Mask);  // Num Lock's modifier in Xvfb's keymap
    XSync(display_, False);
    ASSERT_EQ(Leds(), kNumLed);
  }

  // An agent on the display whose indexer orders the demo game at once and
  // the stop order on a signal; with `input` the input library beside it,
  // so that its players' keys reach the display.
  AgentAgainstPeers& Peers(bool input = false) {
    zeb_net_test::StandInScript script;
    script.send_on_open = {Framed(2, 0, 0, DemoStartOrder(ws_port_))};
    script.send_on_signal = {Framed(2, 0, 1, SessionOverStop())};
    peers_ = std::make_unique<AgentAgainstPeers>(script);
    InstallDemoGame(*peers_, "", "--run-ms=30000", kNoScript);
    const fs::path bin = peers_->sandbox.Executable().parent_path();
    fs::copy_file(ZEB_GAME_PROCESS_MONITOR_PATH, bin / fs::path(ZEB_GAME_PROCESS_MONITOR_PATH).filename());
    if (input) fs::copy_file(ZEB_DD32_PATH, bin / "DD32.so");
    return *peers_;
  }

  // The game's player, connected with the start reply's play token, its
  // stream asked for and begun, so that its input goes through.
  void ConnectPlayer(AgentAgainstPeers& peers) {
    const auto reply = StartReply(peers);
    ASSERT_TRUE(reply && reply->error_code() == 0 && !reply->play_token().empty()) << peers.sandbox.RuntimeLog();
    player_ = std::make_unique<zeb_test::WebsocketTestClient>();
    ASSERT_TRUE(player_->Connect(ws_port_, "/?sid=4242&playToken=" + reply->play_token()));
    ASSERT_TRUE(player_->SendBinary(Framed(3, 4, 0, q9::RTCWebrtcAskOffer())));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<q9::RTCWebrtcSendSDP>(*player_, 4, 1).empty(); }));
    ASSERT_TRUE(player_->SendBinary(Framed(3, 2, 1, q9::SendTime())));
  }

  // The player turns Caps Lock on (its client's toggle state, sent again
  // until the display shows it: input may pass only a moment later), then
  // presses and releases Num Lock once.
  void PlayerTogglesCapsAndNumLock() {
    const bool caps_on = zeb_test::WaitUntil(
        [&] {
          player_->SendBinary(KeyFrame(kCapsLockKey, q9::OP_VK_TOGGLED));
          return zeb_test::WaitUntil([&] { return (Leds() & kCapsLed) != 0; }, std::chrono::seconds(1));
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(caps_on) << "the player's Caps Lock did not reach the display";
    ASSERT_TRUE(player_->SendBinary(KeyFrame(kNumLockKey, q9::OP_STATE_DOWN)));
    ASSERT_TRUE(player_->SendBinary(KeyFrame(kNumLockKey, q9::OP_STATE_UP)));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return Leds() == kCapsLed; })) << "LED mask " << Leds();
  }

  // With Num Lock on, an agent's game starts and its player turns Caps Lock
  // on and Num Lock off.
  AgentAgainstPeers& StartWithLockKeysThePlayerToggles() {
    AgentAgainstPeers& peers = Peers(true);
    LockNumLock();
    if (HasFatalFailure()) return peers;
    StartMidGame(peers);
    if (HasFatalFailure()) return peers;
    ConnectPlayer(peers);
    if (HasFatalFailure()) return peers;
    PlayerTogglesCapsAndNumLock();
    return peers;
  }

  // The test's display and, for a ThreadSanitizer build, no report of
  // threads left unjoined: these agents end at once mid-game, as SIGTERM,
  // SIGHUP, a crash and the X server's loss end them, with their game's
  // threads still held by their owners, so a finished one (the delayed key
  // clear) is never joined on that road.
  zeb_test::Env AgentEnv() const {
    zeb_test::Env env{{"DISPLAY", display_name_}};
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
      env.emplace_back("TSAN_OPTIONS", std::string(tsan) + ":report_thread_leaks=0");
    }
    return env;
  }

  // Starts an agent (the `nth` of the sandbox) and waits until its game
  // runs with the key repeat off.
  void StartMidGame(AgentAgainstPeers& peers, std::size_t nth = 1) {
    peers.Start(AgentEnv());
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return Occurrences(peers.sandbox.RuntimeLog(), kGameStarted) >= nth; },
                                    std::chrono::seconds(60)))
        << peers.sandbox.RuntimeLog();
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return Repeats() == false; })) << peers.sandbox.RuntimeLog();
  }

  fs::path Record() const { return peers_->sandbox.LogBase() / ("x-key-repeat-off-" + display_name_); }
  fs::path LockKeysRecord() const { return peers_->sandbox.LogBase() / ("x-lock-keys-" + display_name_); }

  zeb_test::XvfbServer xvfb_;
  std::string display_name_;
  Display* display_ = nullptr;
  const std::uint16_t ws_port_ = zeb_test::ReservedLoopbackPort();
  std::unique_ptr<AgentAgainstPeers> peers_;
  std::unique_ptr<zeb_test::WebsocketTestClient> player_;
};

struct EndCase {
  const char* name;
  int signal_number;  // 0: the indexer's stop order
  int exit_code;
};

class AgentEndsMidGame : public AgentDisplayEnd, public ::testing::WithParamInterface<EndCase> {
 protected:
  // Ends the agent the case's way and checks its exit code.
  void EndAsTheCaseSays(AgentAgainstPeers& peers) {
    if (GetParam().signal_number == 0) {
      peers.indexer.Signal();
    } else {
      peers.agent->Signal(GetParam().signal_number);
    }
    const zeb_test::ExitStatus status = peers.agent->WaitExit();
    ASSERT_TRUE(status.ended && status.exited) << peers.sandbox.RuntimeLog();
    EXPECT_EQ(status.code, GetParam().exit_code);
  }
};

TEST_P(AgentEndsMidGame, LeavesTheKeyRepeatAsItFoundIt) {
  AgentAgainstPeers& peers = Peers();
  StartMidGame(peers);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fs::exists(Record()));
  EndAsTheCaseSays(peers);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Repeats(), true);
  EXPECT_FALSE(fs::exists(Record()));
}

// Found with Num Lock on, the player turns Caps Lock on and Num Lock off;
// after the agent's end the LED mask is as found again.
TEST_P(AgentEndsMidGame, LeavesTheLockKeysAPlayerToggledAsItFoundThem) {
  AgentAgainstPeers& peers = StartWithLockKeysThePlayerToggles();
  if (HasFatalFailure()) return;
  const unsigned long found = kNumLed;
  const unsigned long toggled = Leds();
  EndAsTheCaseSays(peers);
  if (HasFatalFailure()) return;
  const unsigned long after = Leds();
  std::cout << "[lock keys] LED mask found " << found << ", toggled by the player " << toggled << ", after the "
            << GetParam().name << " end " << after << std::endl;
  EXPECT_EQ(after, found);
  EXPECT_EQ(Repeats(), true);
  EXPECT_FALSE(fs::exists(LockKeysRecord()));
}

INSTANTIATE_TEST_SUITE_P(Ends, AgentEndsMidGame,
                         ::testing::Values(EndCase{"Sigterm", SIGTERM, 0}, EndCase{"Sighup", SIGHUP, 0},
                                           EndCase{"Crash", SIGSEGV, 1}, EndCase{"StopOrder", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A kill leaves the repeat off and the record; the next agent on the host
// puts the repeat back at its start, and as found at its own end.
TEST_F(AgentDisplayEnd, AfterAKillTheNextAgentPutsTheKeyRepeatBack) {
  AgentAgainstPeers& peers = Peers();
  StartMidGame(peers);
  if (HasFatalFailure()) return;
  peers.agent->Signal(SIGKILL);
  ASSERT_TRUE(peers.agent->WaitExit().ended);
  EXPECT_EQ(Repeats(), false);
  EXPECT_TRUE(fs::exists(Record()));

  peers.Start(AgentEnv());
  EXPECT_TRUE(peers.sandbox.WaitForLog("an earlier agent was ended while the X server's key repeat was off"))
      << peers.sandbox.RuntimeLog();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return Occurrences(peers.sandbox.RuntimeLog(), kGameStarted) >= 2; },
                                  std::chrono::seconds(60)));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return Repeats() == false; }));  // the new game's
  peers.agent->Signal(SIGTERM);
  ASSERT_TRUE(peers.agent->WaitExit().ended);
  EXPECT_EQ(Repeats(), true);
  EXPECT_FALSE(fs::exists(Record()));
}

// Found with Num Lock on, the player turns Caps Lock on and Num Lock off,
// and the agent is killed: the lock keys stay as toggled until the next
// agent's start puts them back as the killed one found them, from its
// record; the next game finds them so, and leaves them so.
TEST_F(AgentDisplayEnd, AfterAKillTheNextAgentPutsTheLockKeysBack) {
  AgentAgainstPeers& peers = StartWithLockKeysThePlayerToggles();
  if (HasFatalFailure()) return;
  const unsigned long found = kNumLed;
  peers.agent->Signal(SIGKILL);
  ASSERT_TRUE(peers.agent->WaitExit().ended);
  const unsigned long after_kill = Leds();
  EXPECT_EQ(after_kill, kCapsLed);
  EXPECT_TRUE(fs::exists(LockKeysRecord()));

  peers.Start(AgentEnv());
  EXPECT_TRUE(peers.sandbox.WaitForLog("the lock keys are as it found them again")) << peers.sandbox.RuntimeLog();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return Occurrences(peers.sandbox.RuntimeLog(), kGameStarted) >= 2; },
                                  std::chrono::seconds(60)));
  const unsigned long next_start = Leds();
  std::cout << "[lock keys] LED mask found " << found << ", after the kill " << after_kill
            << ", after the next agent's start " << next_start << std::endl;
  EXPECT_EQ(next_start, found);
  peers.agent->Signal(SIGTERM);
  ASSERT_TRUE(peers.agent->WaitExit().ended);
  EXPECT_EQ(Leds(), found);
  EXPECT_FALSE(fs::exists(LockKeysRecord()));
}

// The X server goes away mid-game: the agent says so, naming the display,
// and ends through its crash road (exit code 1) instead of Xlib's exit.
TEST_F(AgentDisplayEnd, TheXServersLossEndsTheAgentThroughItsCrashRoad) {
  AgentAgainstPeers& peers = Peers();
  StartMidGame(peers);
  if (HasFatalFailure()) return;
  XCloseDisplay(display_);
  display_ = nullptr;
  xvfb_.Stop();
  const zeb_test::ExitStatus status = peers.agent->WaitExit();
  ASSERT_TRUE(status.ended && status.exited) << peers.sandbox.RuntimeLog();
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(Occurrences(peers.sandbox.RuntimeLog(), "the X server went away: display " + display_name_), 1u)
      << peers.sandbox.RuntimeLog();
}

}  // namespace
