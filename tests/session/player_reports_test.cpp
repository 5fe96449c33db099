// The player's web reports against a loopback stand-in of the web services:
// the online duration at a kick and the business result's verification.
#include <gtest/gtest.h>

#include "ClientBusinessHandler/ClientContext.h"
#include <json/value.h>

#include "IGA_IGP.pb.h"
#include "session/session_test_support.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

using namespace zeb_session18;
using Kick = NUX::PROTOCOLS::Kick;

// The tests put players online in a SessionRig whose web addresses point at a WebServiceStub with
// scripted replies, then kick a player or hand in a business result. What went to the web is read
// back from the stub's requests, and what went to the players from the frames of the rig's
// transport. The stub is built first, because its address goes into the rig's configuration. A
// scripted reply is one element of a JSON array, and its body is itself JSON text, hence the
// doubled escaping here.
constexpr const char* kOkReply = R"([{"body": "{\"ret\":\"0\",\"msg\":\"ok\"}"}])";

// Both addresses end in "?", so the code under test can append its query directly, as in
// "/duration?accountid=61".
zg::OpBusinessCfg Business(const WebServiceStub& stub) {
  zg::OpBusinessCfg business;
  business.report_online_duration.url = stub.Url("/duration?");
  business.report_online_duration.second = 3000;
  business.game_business.url = stub.Url("/business?");
  business.game_business.timeout = 3000;
  return business;
}

Kick MakeKick(Kick::KickReason reason) {
  Kick kick;
  kick.set_kick_reason(reason);
  return kick;
}

// The device id "dev 61/x" has a blank and a slash on purpose: they must arrive as %20 and %2F,
// both in deviceid and in the login token, which contains the id.
TEST(DurationReport, AKickReportsTheEndCodeWithEscapedValuesAndMaskedTokens) {
  WebServiceStub stub(kOkReply);
  SessionRig rig(Business(stub));
  rig.core.report_values.game_exit_code = 3;
  rig.core.report_values.gpu_bus_id = 2;
  rig.core.report_values.process_records = {R"({"name":"game"})"};
  zeb_test::RuntimeLogDelta log;
  auto player = rig.OnlinePlayer(61, "dev 61/x");
  player->SetSessionId(5150);
  player->EditOnline([](auto& online) { online.set_room_type(NUX::PROTOCOLS::RoomType(1)); });
  // The online info with cid 61 makes this player the game owner, which is why the request has a
  // body. The next test leaves this out and expects an empty one.
  NUX::PROTOCOLS::ClientOnline owner;
  owner.set_cid(61);
  owner.set_game_id(812);
  rig.handler->SetOnlineInfo(owner);
  rig.RunOnWorkThread([&] { player->Kick(MakeKick(Kick::GAME_PROC_CLOSE), true); });
  ASSERT_TRUE(stub.WaitForRequests(1));
  const auto request = stub.Requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path.rfind("/duration?accountid=61&deviceid=dev%2061%2Fx&logintoken=", 0), 0u) << request.path;
  EXPECT_EQ(QueryValue(request.path, "logintoken"), "login-secret-dev%2061%2Fx");
  EXPECT_EQ(QueryValue(request.path, "gstoken"), "play-token-1");
  EXPECT_EQ(QueryValue(request.path, "gsid"), "77");
  EXPECT_EQ(QueryValue(request.path, "gpubusid"), "2");
  // The end code is not the number the test passes in but is derived from the kick reason:
  // GAME_PROC_CLOSE gives 17, ONLINE_TIMEOUT 42 and SAME_ACCOUNT_ONLINE 14 in these tests.
  EXPECT_EQ(QueryValue(request.path, "endcode"), "17");
  EXPECT_EQ(QueryValue(request.path, "sessionid"), "5150");
  EXPECT_EQ(QueryValue(request.path, "exitcode"), "3");
  EXPECT_EQ(QueryValue(request.path, "roomtype"), "1");
  EXPECT_EQ(QueryValue(request.path, "inputindex"), "-1");
  // The game owner's report carries the process records.
  EXPECT_EQ(request.body, "%5B%7B%22name%22%3A%22game%22%7D%5D");
  // The request itself carries the real tokens, as checked above; the logged copy must not show
  // them. The last matching line is taken because earlier tests may have logged the same text.
  const auto logged = zeb_test::RuntimeLogLinesWith("[ClientContext::ReportOnlineDuration] Request is ");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().find("login-secret"), std::string::npos);
  EXPECT_EQ(logged.back().find("play-token-1"), std::string::npos);
  EXPECT_EQ(log.Of("[ClientContext::ReportOnlineDurationThread] SUCCEEDED."), 1u);
}

// Counterpart of the test above: with room type 2 and no exit code set, both keys must be missing
// from the query altogether, not sent empty. The process records are set, yet the body stays
// empty.
TEST(DurationReport, OptionalKeysAndTheBodyFollowThePlayer) {
  WebServiceStub stub(kOkReply);
  SessionRig rig(Business(stub));
  rig.core.report_values.process_records = {"{}"};
  auto player = rig.OnlinePlayer(62, "dev-62");
  player->SetSessionId(5150);
  player->EditOnline([](auto& online) { online.set_room_type(NUX::PROTOCOLS::RoomType(2)); });
  rig.RunOnWorkThread([&] { player->Kick(MakeKick(Kick::ONLINE_TIMEOUT), true); });
  ASSERT_TRUE(stub.WaitForRequests(1));
  const auto request = stub.Requests().front();
  EXPECT_EQ(QueryValue(request.path, "endcode"), "42");
  EXPECT_EQ(QueryValue(request.path, "exitcode"), "<absent>");
  EXPECT_EQ(QueryValue(request.path, "roomtype"), "<absent>");
  EXPECT_EQ(request.body, "");  // not the game owner
}

// Two separate grounds for silence: the first player never gets a session id, and the second has
// one but is kicked for HOST_QUIT.
TEST(DurationReport, NothingIsReportedWithoutSessionIdOrForAnUnreportedReason) {
  WebServiceStub stub(kOkReply);
  SessionRig rig(Business(stub));
  auto unknown_session = rig.OnlinePlayer(63, "dev-63");
  rig.RunOnWorkThread([&] { unknown_session->Kick(MakeKick(Kick::REQUIRED), true); });
  auto silent = rig.OnlinePlayer(64, "dev-64");
  silent->SetSessionId(5150);
  rig.RunOnWorkThread([&] { silent->Kick(MakeKick(Kick::HOST_QUIT), true); });
  EXPECT_TRUE(stub.Requests().empty());
}

TEST(DurationReport, ASoftKickReportsBeforeItsKickFrameLeaves) {
  WebServiceStub stub(kOkReply);
  SessionRig rig(Business(stub));
  auto player = rig.OnlinePlayer(65, "dev-65");
  player->SetSessionId(5150);
  // 99 means that no kick frame has been seen yet. Starting from 0 would hide the failure looked
  // for, a kick frame that leaves before the report.
  std::atomic<std::size_t> reports_at_kick{99};
  rig.transport->on_send = [&](const std::string& frame) {
    // Bytes 10 to 12 tell the kick frame from other traffic; the size test comes first so that
    // short frames are not indexed past their end.
    if (frame.size() >= 14 && frame[10] == 3 && frame[11] == 0 && frame[12] == 4) {
      reports_at_kick = stub.Requests().size();
    }
  };
  rig.handler->DoKick(MakeKick(Kick::SAME_ACCOUNT_ONLINE), player->Position(), false);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return reports_at_kick.load() != 99; }));
  EXPECT_EQ(reports_at_kick.load(), 1u);
  EXPECT_EQ(QueryValue(stub.Requests().front().path, "endcode"), "14");
}

// The "&" in the JSON is deliberate: unescaped it would end the result parameter after "b". It has
// to arrive as %26.
NUX::PROTOCOLS::DoGameBusiness_RInner BusinessResult(const std::string& device) {
  NUX::PROTOCOLS::DoGameBusiness_RInner inner;
  inner.set_uuid(device);
  auto* result = inner.mutable_do_game_business_r();
  result->set_web_business_idx(9);
  result->set_apply_pos(2);
  result->set_combine_business_result_json(R"({"a":"b&c"})");
  return inner;
}

// The verdict has two levels: no value means the result was not accepted, and a value says whether
// to broadcast it. A reply with ret "0" but without data is still not accepted.
TEST(BusinessReport, RepliesDecideTheBroadcast) {
  struct Case {
    const char* name;
    const char* reply_body;
    bool accepted;
    bool broadcast;
  } cases[] = {
      {"broadcast as text 1", R"({"ret":"0","msg":"ok","data":{"setting":{"broadcast":"1"}}})", true, true},
      {"broadcast 0", R"({"ret":"0","msg":"ok","data":{"setting":{"broadcast":"0"}}})", true, false},
      {"no data", R"({"ret":"0","msg":"ok"})", false, false},
      {"refused", R"({"ret":"5","msg":"no"})", false, false},
      {"no msg", R"({"ret":"0"})", false, false},
      {"not json", "<html>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value replies(Json::arrayValue);
    // Going through Json::Value escapes the quotes of the inner body, so the table can hold plain
    // JSON, or no JSON at all.
    replies[0]["body"] = c.reply_body;
    WebServiceStub stub(replies.toStyledString());
    SessionRig rig(Business(stub));
    auto player = rig.OnlinePlayer(71, "dev-71");
    const auto verdict = player->ReportGameBusinessResult(2, BusinessResult("dev-71"));
    EXPECT_EQ(verdict.has_value(), c.accepted);
    EXPECT_EQ(verdict.value_or(false), c.broadcast);
    const auto requests = stub.Requests();
    // Even a refused or unreadable reply leads to a single request; the retry in the next test
    // follows a dropped connection.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path.rfind("/business?method=result&accountid=71&", 0), 0u);
    EXPECT_EQ(QueryValue(requests[0].path, "result"), "%7B%22a%22%3A%22b%26c%22%7D");
    EXPECT_EQ(QueryValue(requests[0].path, "chargepoint"), "9");
    EXPECT_EQ(QueryValue(requests[0].path, "applys_pos"), "2");
  }
}

TEST(BusinessReport, AFailedRequestIsRetriedOnceAndAnAcceptedResultIsBroadcastToTheOthers) {
  // The first request is dropped and the second is accepted with broadcast "1", so exactly two
  // requests are expected.
  WebServiceStub stub(
      R"([{"drop": true}, {"body": "{\"ret\":\"0\",\"msg\":\"ok\",\"data\":{\"setting\":{\"broadcast\":\"1\"}}}"}])");
  SessionRig rig(Business(stub));
  rig.OnlinePlayer(71, "dev-71");
  rig.OnlinePlayer(72, "dev-72");
  rig.handler->DoOutGameBusinessResult(BusinessResult("dev-71"));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !rig.transport->FramesWith(3, 10, 2).empty(); }));
  EXPECT_EQ(stub.Requests().size(), 2u);
  EXPECT_EQ(rig.transport->FramesWith(3, 10, 1).size(), 1u);
  // The player's own context is left out of the result broadcast.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return rig.transport->FramesWith(3, 10, 2).size() >= 1; }));
  // An empty job on the work thread gives a surplus broadcast time to show up before the exact
  // count is checked.
  rig.RunOnWorkThread([] {});
  EXPECT_EQ(rig.transport->FramesWith(3, 10, 2).size(), 1u);
  const auto broadcast = BodyOf<NUX::PROTOCOLS::BroadcastPlayerDoGameBusiness>(rig.transport->FramesWith(3, 10, 2)[0]);
  // The broadcast names the player whose result it is, 71, although it goes to 72.
  EXPECT_EQ(broadcast.account_id(), 71);
  EXPECT_EQ(broadcast.web_business_id(), 9u);
}

TEST(BusinessReport, AResultForAClosedContextSendsNothingAndCallsNoService) {
  WebServiceStub stub(kOkReply);
  SessionRig rig(Business(stub));
  auto player = rig.OnlinePlayer(73, "dev-73");
  // The player has no session id, so this kick causes no duration report that would spoil the
  // check for zero requests.
  rig.RunOnWorkThread([&] { player->Kick(Kick(), true); });
  player->DoGameBusinessResultThread(BusinessResult("dev-73"));
  EXPECT_TRUE(stub.Requests().empty());
  EXPECT_TRUE(rig.transport->FramesWith(3, 10, 1).empty());
}

TEST(BusinessReport, StatusChangesReachEveryoneResultsAllButTheirPlayer) {
  SessionRig rig;
  rig.OnlinePlayer(81, "dev-81");
  rig.OnlinePlayer(82, "dev-82");
  NUX::PROTOCOLS::BroadcastPlayerDoGameBusiness message;
  message.set_account_id(81);
  // With true the message goes out as a status change to both players, giving two 3/10/3 frames.
  // With false it is a result and skips account 81, giving one 3/10/2 frame.
  rig.handler->BroadcastPlayerDoGameBusiness(message, true);
  rig.handler->BroadcastPlayerDoGameBusiness(message, false);
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    return rig.transport->FramesWith(3, 10, 3).size() == 2 && rig.transport->FramesWith(3, 10, 2).size() == 1;
  }));
}

}  // namespace
