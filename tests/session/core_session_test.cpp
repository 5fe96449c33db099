// The core's side of the session road: the session id in the handler's
// replies and the quit once the stop order is done and no player remains.
#include <gtest/gtest.h>

#include "tests/src/core_fixture.h"
#include "tests/src/recording_fakes.h"
#include "zeb_indexer.pb.h"

namespace {

using namespace core_test;
using namespace std::chrono_literals;

class CoreSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zg::GSInitParam param = IdleParam();
    std::int32_t code = 0;
    ASSERT_TRUE(server_->InitializeGS(&param, &code)) << code;
    zg::GameStartupParam startup;
    ASSERT_TRUE(server_->Startup(&startup, &code));
  }

  zg::ManualClock clock_;
  Fakes fakes_;
  std::unique_ptr<zg::GameServer> server_ = std::make_unique<zg::GameServer>(fakes_.Options(clock_));
};

TEST_F(CoreSessionTest, TheSessionIdIsTheStartOrdersSid) {
  EXPECT_EQ(server_->GetSessionId(), 0);
  Q9::PROTOCOLS::StartAppStream order;
  order.set_sid(90210);
  server_->OnIndexerStartAppStream(order);
  EXPECT_EQ(server_->GetSessionId(), 90210);
}

TEST_F(CoreSessionTest, AfterTheStopOrderTheLastPlayersLeaveEndsTheAgentWithZero) {
  // Before the stop order the core keeps running without players.
  EXPECT_FALSE(server_->DoNoUserQuit());
  ASSERT_TRUE(AdvanceUntilLoopRan(*server_, clock_, 2500ms));
  EXPECT_EQ(fakes_.ExitCount(), 0);

  server_->OnSessionStopped();
  // What the players queued for the game does not hold the stop.
  EXPECT_EQ(fakes_.journal.Count("io.DropQueuedInput"), 1);
  EXPECT_TRUE(server_->DoNoUserQuit());
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateQuitting);
  ASSERT_TRUE(AdvanceUntilLoopRan(*server_, clock_, 1900ms));
  EXPECT_EQ(fakes_.ExitCount(), 0);  // the forced quit waits 2000 ms
  clock_.Advance(200ms);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return fakes_.ExitCount() == 1; }));
  EXPECT_EQ(fakes_.exits[0], 0);
  EXPECT_EQ(fakes_.journal.Count("start.QuitGame"), 1);
}

TEST_F(CoreSessionTest, TheIdleQuitSwitchAlsoEndsWithTheLastPlayer) {
  server_->SetIdleQuitFlags(true, false);
  EXPECT_TRUE(server_->DoNoUserQuit());
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateQuitting);
}

}  // namespace
