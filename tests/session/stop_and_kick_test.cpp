// Kicks, the check whether the session ends with its last player, and the
// indexer's stop order down to the agent's quit.
#include <gtest/gtest.h>

#include "ClientBusinessHandler/ClientContext.h"
#include "ClientBusinessHandler/SessionTables.h"
#include "sdk_zeb.pb.h"
#include "session/session_test_support.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

using namespace zeb_session18;
using Kick = NUX::PROTOCOLS::Kick;

Kick MakeKick(Kick::KickReason reason) {
  Kick kick;
  kick.set_kick_reason(reason);
  return kick;
}

TEST(Kicks, ReasonToEndCodeTable) {
  struct Case {
    Kick::KickReason reason;
    int gsm_reason;  // -1: absent
    std::int32_t end_code;
  } cases[] = {
      {Kick::REQUIRED, -1, 18},          {Kick::REQUIRED, 55, 55},
      {Kick::GAME_PROC_CLOSE, -1, 17},   {Kick::NO_VIDEO_DEVICE_LEFT, -1, 20},
      {Kick::ONLY_SPECTATOR_LEFT, -1, 13}, {Kick::SAME_ACCOUNT_ONLINE, -1, 14},
      {Kick::ONLINE_LINK_TIMEOUT, -1, 41}, {Kick::ONLINE_TIMEOUT, -1, 42},
      {Kick::ILLEGAL_BEHAVIOUR_MODIFY_DISPLAY, -1, 46}, {Kick::MODIFY_SYSTEM_FILE, -1, 47},
      {Kick::HOST_QUIT, -1, 0},          {Kick::LONG_TIME_NO_INPUT, -1, 0},
  };
  for (const auto& c : cases) {
    Kick kick = MakeKick(c.reason);
    if (c.gsm_reason >= 0) kick.set_gsm_kick_reason(c.gsm_reason);
    EXPECT_EQ(zg::KickEndCode(kick), c.end_code) << c.reason << " " << c.gsm_reason;
  }
}

TEST(Kicks, ASoftKickSendsOneKickFrameAndAHardKickNone) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard" : "soft");
    SessionRig rig;
    auto player = rig.OnlinePlayer(61, "dev-61");
    rig.handler->DoKick(MakeKick(Kick::KICKED_BY_OWNER), player->Position(), hard);
    // Either way the player is closed and leaves its seat.
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.core.Count("OnClientContextReset 61") > 0; }));
    const auto kicks = rig.transport->FramesWith(3, 0, 4);
    ASSERT_EQ(kicks.size(), hard ? 0u : 1u);
    if (!hard) { EXPECT_EQ(BodyOf<Kick>(kicks[0]).kick_reason(), Kick::KICKED_BY_OWNER); }
    EXPECT_TRUE(player->IsClosed());
  }
}

TEST(Kicks, NoContextAtTheIndexPostsNothingButLogsTheKick) {
  zeb_test::RuntimeLogDelta log;
  SessionRig rig;
  rig.handler->DoKick(MakeKick(Kick::REQUIRED), 7, false);
  EXPECT_EQ(log.Of("[ClientBusinessHandler::DoKick]kick idx:7 OK"), 1u);
  EXPECT_TRUE(rig.transport->Frames().empty());
}

TEST(CheckQuit, TheSessionEndsOnlyWhenTheCoreConsents) {
  SessionRig rig;
  auto host = rig.OnlinePlayer(1, "dev-1");
  rig.handler->Contexts().SetPrimaryAccount(1);
  auto guest = rig.OnlinePlayer(2, "dev-2");
  auto watcher = rig.OnlinePlayer(3, "dev-3");
  // The host leaves: position 0 is empty, the core does not want to quit.
  rig.RunOnWorkThread([&] { host->OnClose(); });
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.core.Count("DoNoUserQuit") == 1; }));
  EXPECT_TRUE(rig.transport->FramesWith(3, 0, 4).empty());
  // Now it does: every spectator gets the host-quit kick.
  rig.core.stopped = true;
  rig.RunOnWorkThread([&] { rig.handler->DoCheckQuit(); });
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.transport->FramesWith(3, 0, 4).size() == 2; }));
  for (const auto& frame : rig.transport->FramesWith(3, 0, 4)) {
    EXPECT_EQ(BodyOf<Kick>(frame).kick_reason(), Kick::HOST_QUIT);
  }
  // Each kicked spectator's close asks again; the core's quit is the same.
  EXPECT_GE(rig.core.Count("ForceQuit 2000"), 1u);
}

// A soft kick takes a buffer of the player's pool for its packet; with the
// pool used up, no packet goes, and the player is closed all the same.
TEST(Kicks, ASoftKickWithoutAPoolBufferSendsNoPacket) {
  SessionRig rig;
  auto player = rig.OnlinePlayer(62, "dev-62");
  player->Cache().Clear();  // a pool without a single buffer
  rig.handler->DoKick(MakeKick(Kick::KICKED_BY_OWNER), player->Position(), false);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.core.Count("OnClientContextReset 62") > 0; }));
  EXPECT_TRUE(rig.transport->FramesWith(3, 0, 4).empty());
  EXPECT_TRUE(player->IsClosed());
}

TEST(StopOrder, EveryPlayerIsToldTheEngineStopsAndTheAgentQuits) {
  SessionRig rig;
  auto host = rig.OnlinePlayer(1, "dev-1");
  rig.handler->Contexts().SetPrimaryAccount(1);
  auto guest = rig.OnlinePlayer(2, "dev-2");
  ASSERT_TRUE(rig.handler->StartWebrtcServer(StartOrder(1)));
  Q9::PROTOCOLS::StopAppStream order;
  order.set_msg("bye");
  order.set_quit_reason(Q9::PROTOCOLS::SessionQuitReason(1001));
  order.mutable_archive_upload_spec()->mutable_downloadspec()->set_zippass("archive-secret");
  zeb_test::RuntimeLogDelta log;
  rig.handler->StopGame(order);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.core.Count("ForceQuit 2000") >= 1; }));
  EXPECT_EQ(log.Of("notify client session quit: "), 1u);
  EXPECT_EQ(log.Of("[StopGame] send session quit to sdk. "), 2u);  // one per player
  // Closing the first player removes its channel on the way.
  EXPECT_EQ(log.Of("remove video channel account:1 remove channel:0"), 2u);
  EXPECT_EQ(log.Of("remove video channel account:1 remove channel:0fin."), 1u);
  // Both players got the session end.
  const auto quits = rig.transport->FramesWith(3, 0, 1);
  ASSERT_EQ(quits.size(), 2u);
  for (const auto& frame : quits) {
    const auto quit = BodyOf<Q9::PROTOCOLS::SessionQuit>(frame);
    EXPECT_EQ(quit.reason_msg(), "bye");
    EXPECT_EQ(quit.quit_reason(), 1001);
  }
  // Output paused, the engine stopped and released.
  EXPECT_EQ(rig.core.Count("PauseIOOutput 0"), 1u);
  const auto calls = rig.control->Calls();
  for (const char* step : {"StopA", "StopB", "Release"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), step), calls.end()) << step;
  }
  EXPECT_TRUE(rig.handler->IsStopping());
  EXPECT_EQ(rig.core.Count("OnSessionStopped"), 1u);
  EXPECT_EQ(rig.power_offs.load(), 0);
  EXPECT_EQ(log.Of("archive-secret"), 0u);
  // Frames stop with the session.
  const std::size_t before = rig.transport->Frames().size();
  Q9::PROTOCOLS::NoticeMSG notice;
  notice.set_msg_content("late");
  rig.handler->SendUrlNotice(notice);
  EXPECT_EQ(rig.transport->Frames().size(), before);
}

TEST(StopOrder, WithoutPlayersTheAgentQuitsAtOnce) {
  SessionRig rig;
  rig.handler->StopGame(Q9::PROTOCOLS::StopAppStream());
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.core.Count("ForceQuit 2000") == 1; }));
  EXPECT_EQ(rig.core.Count("OnSessionStopped"), 1u);
}

TEST(StopOrder, OnlyTheWordSteamLibraryPowersTheHostOff) {
  struct Case {
    const char* app_type;
    int power_offs;
  } cases[] = {{"steamlibrary", 1}, {"SteamLibraryX", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_type);
    SessionRig rig;
    rig.OnlinePlayer(1, "dev-1");
    auto order = StartOrder(1);
    order.set_app_type(c.app_type);
    rig.handler->StartWebrtcServer(order);
    zeb_test::RuntimeLogDelta log;
    rig.handler->StopGame(Q9::PROTOCOLS::StopAppStream());
    // The stop order's work item is the work thread's last drain.
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return log.Of("[ClientBusinessHandler::WorkThread] quiting.") == 1; }));
    EXPECT_EQ(rig.core.Count("OnSessionStopped"), 1u);
    EXPECT_EQ(rig.power_offs.load(), c.power_offs);
    // Without the power-off the first player is closed (on its own thread)
    // and the agent quits.
    const auto quit_asked = [&] {
      return rig.core.Count("DoNoUserQuit") > 0 || rig.core.Count("OnClientContextReset 1") > 0;
    };
    if (c.power_offs == 0) {
      EXPECT_TRUE(zeb_test::WaitUntil(quit_asked));
    } else {
      EXPECT_FALSE(quit_asked());
    }
  }
}

}  // namespace
