// The agent executable on its indexer link: start-up with a fetched link
// token, heartbeats, the play-token request, the start order reaching the
// agent, the stop order ending it, and bad frames refused with a log line
// while the agent keeps serving.
#include <gtest/gtest.h>

#include "tests/integration/agent_fixture.h"
#include "zeb_indexer.pb.h"

namespace {

using namespace e2e_test;
namespace q9 = Q9::PROTOCOLS;

TEST(AgentIndexerLink, StartsWithAFetchedLinkTokenAndSendsHeartbeats) {
  AgentAgainstPeers peers({});
  peers.Start();
  ASSERT_TRUE(peers.WaitFrames(kHeartbeat, 3)) << peers.sandbox.RuntimeLog();
  EXPECT_EQ(peers.indexer.OpenTokens(), std::vector<std::string>{kLinkToken});
  EXPECT_TRUE(peers.indexer.RefusedTokens().empty());
  const auto requests = peers.tokens.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().verdict, "ok");
  q9::HeartBeat_ZEB2IDX heartbeat;
  for (const std::string& frame : peers.indexer.Frames()) {
    if (Ids(frame) == kHeartbeat) {
      ASSERT_TRUE(heartbeat.ParseFromString(frame.substr(14)));
    }
  }
  EXPECT_EQ(heartbeat.container_id(), kContainerId);
  // Neither token reaches the log.
  EXPECT_EQ(peers.sandbox.RuntimeLog().find(kLinkToken), std::string::npos);
  EXPECT_TRUE(peers.agent->Running());
}

TEST(AgentIndexerLink, AnswersThePlayTokenRequestAndTakesTheStartOrder) {
  q9::RequireToken ask;
  ask.set_sid(99);
  q9::StartAppStream order;
  order.set_sid(4242);
  order.mutable_start_app_spec()->set_app_id(7);
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 4, ask), Framed(2, 0, 0, order)};
  AgentAgainstPeers peers(script);
  peers.Start();
  ASSERT_TRUE(peers.WaitFrames({2, 0, 4}, 1)) << peers.sandbox.RuntimeLog();
  q9::RequireToken_R reply;
  for (const std::string& frame : peers.indexer.Frames()) {
    if (Ids(frame) == std::make_tuple(2, 0, 4)) {
      ASSERT_TRUE(reply.ParseFromString(frame.substr(14)));
    }
  }
  EXPECT_EQ(reply.sid(), 99);
  EXPECT_EQ(reply.error_code(), 0);
  EXPECT_FALSE(reply.play_token().empty());
  EXPECT_EQ(reply.cid(), kContainerId);
  EXPECT_TRUE(peers.sandbox.WaitForLog("[StartGame] Indexer: ***ZEB recv start game msg"));
  EXPECT_TRUE(peers.sandbox.WaitForLog("[StartGame] new start game -> old start game"));
  EXPECT_EQ(peers.sandbox.RuntimeLog().find(reply.play_token()), std::string::npos);
}

// Short frames, frames whose length field lies, frames of another link and
// unknown ids are refused with a log line; heartbeats go on.
TEST(AgentIndexerLink, BadFramesAreRefusedAndTheAgentKeepsServing) {
  std::string lying_length = Framed(2, 0, 4, q9::RequireToken());
  lying_length[6] = 100;
  zeb_net_test::StandInScript script;
  script.send_on_open = {std::string("QUAV\x01", 5), lying_length, Framed(3, 0, 4, q9::RequireToken()),
                         Framed(2, 0, 77, q9::RequireToken()), Framed(2, 9, 0, q9::RequireToken())};
  AgentAgainstPeers peers(script);
  peers.Start();
  ASSERT_TRUE(peers.sandbox.WaitForLog("Indexer: Can't read transLayerHeader from message payload"));
  EXPECT_TRUE(peers.sandbox.WaitForLog("Indexer:Can't read transLayerBody from message payload"));
  EXPECT_TRUE(peers.sandbox.WaitForLog("Indexer: Protocol header not available"));
  EXPECT_TRUE(peers.sandbox.WaitForLog("Indexer: Unknow message,It never happens"));
  EXPECT_TRUE(peers.sandbox.WaitForLog("Indexer: frame (2, 9, 0) is not served"));
  const int before = peers.CountFrames(kHeartbeat);
  EXPECT_TRUE(peers.WaitFrames(kHeartbeat, before + 2));
  EXPECT_EQ(peers.CountFrames({2, 0, 4}), 0);  // nothing was answered
  EXPECT_TRUE(peers.agent->Running());
}

// The stop order without a player: the agent tells nobody, stops its links
// and ends with exit code 0.
TEST(AgentIndexerLink, StopOrderEndsTheAgentWithExitCodeZero) {
  q9::StopAppStream stop;
  stop.set_msg("host is needed elsewhere");
  stop.set_quit_reason(q9::CLIENT_TRIGGERED);
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 1, stop)};
  AgentAgainstPeers peers(script);
  peers.Start();
  ASSERT_TRUE(peers.sandbox.WaitForLog("[StopGame] Recv quit zeb message.")) << peers.sandbox.RuntimeLog();
  const zeb_test::ExitStatus status = peers.agent->WaitExit();
  ASSERT_TRUE(status.ended) << peers.sandbox.RuntimeLog();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(peers.sandbox.WaitForLog("Force quit, GS will Quit after 2000"));
}

}  // namespace
