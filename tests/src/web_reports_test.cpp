// The core's web reports against the python loopback HTTP peer: the
// snapshot notice, the illegal-behaviour report with its evidence and
// strategy, the game-to-web message, and the message-SDK relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "src/ReportWorkers.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"
#include "tests/src/bridge_fakes.h"
#include "tests/src/core_fixture.h"
#include "support/net_test_support.h"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;
namespace nux = NUX::PROTOCOLS;
namespace fs = std::filesystem;

// The value of a multipart form field, or empty when absent.
std::string FormField(const std::string& body, const std::string& name) {
  // The match needs the blank line right after the name, so a part that carries more headers, such
  // as a file name, reads as absent here. For name="gsid", a blank line and 17, the result is
  // "17". Without a closing line end the value runs to the end of the body.
  const std::string head = "name=\"" + name + "\"\r\n\r\n";
  const auto at = body.find(head);
  if (at == std::string::npos) return std::string();
  const auto start = at + head.size();
  return body.substr(start, body.find("\r\n", start) - start);
}

// Looks for the name attribute alone, so it also finds parts with further headers and tells an
// empty field from an absent one, which FormField cannot.
bool HasField(const std::string& body, const std::string& name) {
  return body.find("name=\"" + name + "\"") != std::string::npos;
}

// A loopback port whose accept queue is full: further connects are neither
// accepted nor refused, they hang until the client gives up.
class StalledListener {
 public:
  // The zeroed port lets the system choose a free one. getsockname must run before the filler
  // connects, because it puts the chosen port into the address that connect then uses.
  StalledListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // One connection fills a queue of length 0; it is never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  ~StalledListener() {
    ::close(filler_);
    ::close(listener_);
  }
  // A copy would close the same two descriptors a second time.
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Each test sets up its parameters, calls Init, scripts a reply on http_ and then calls the server
// directly. The checks read the recorded request, the runtime log or the handler's records.
class WebReports : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(evidence_dir_);
    fakes_.handler = handler_;
    // The blank and the ampersand here, and the ampersand in the login token, would break a query
    // string if they were sent unescaped; the game-to-web test relies on that.
    handler_->online.set_device_uuid("dev 1&2");
    handler_->online.set_cid(555);
    handler_->online.set_login_token("secret-login&token");
    handler_->online.set_player_role(static_cast<nux::PlayerRole>(1));
    handler_->first_session = 31;
    handler_->save_id = 12;
  }
  // Takes the parameters by value, so the log folder is set on a copy. It may be called again
  // within one test: the new server is built first, the old one is destroyed by the assignment,
  // and only then is the new one initialised. It returns void because the ASSERT macros require
  // that.
  void Init(zg::GSInitParam param, bool start = false) {
    param.logdir = (folder_.path() / "logs").string();
    zg::GameServerOptions options = fakes_.Options(clock_);
    options.evidence_folder = evidence_dir_.string();
    // Small enough that a test file can sit exactly on the limit, see big.png below.
    options.evidence_size_limit = 1024;
    server_ = std::make_unique<zg::GameServer>(std::move(options));
    std::int32_t code = 0;
    ASSERT_TRUE(server_->InitializeGS(&param, &code));
    // Needed just by the tests that let the strategy's delay pass on the server's loop; the other
    // tests call an initialised server that was not started.
    if (start) {
      zg::GameStartupParam startup;
      ASSERT_TRUE(server_->Startup(&startup, &code));
    }
  }
  zg::GSInitParam IllegalParam() {
    zg::GSInitParam param = core_test::IdleParam();
    param.op_business.illegal_behaviour.url = http_.Url("/illegal");
    param.op_business.illegal_behaviour.timeout = 3000;
    return param;
  }
  // An empty path stands for a report without evidence. The display-settings part is present even
  // then, and the kick reason checked below corresponds to it.
  nux::IllegalBehaviourNotify Notify(const std::string& path) {
    nux::IllegalBehaviourNotify notify;
    notify.mutable_modify_display_settings()->set_evidence_file_path(path);
    return notify;
  }

  zeb_net_test::LoopbackServer http_;
  zeb_net_test::TempFolder folder_;
  // Built from folder_, so it must stay declared after it; handler_ depends on fakes_ in the same
  // way.
  fs::path evidence_dir_ = folder_.path() / "evidence";
  zg::ManualClock clock_;
  core_test::Fakes fakes_;
  std::shared_ptr<RelayRecordingHandler> handler_ = std::make_shared<RelayRecordingHandler>(fakes_.journal);
  // Declared last so that it is destroyed first, while the clock, the fakes, the folder and the
  // HTTP peer it was set up with still exist.
  std::unique_ptr<zg::GameServer> server_;
};

TEST_F(WebReports, SnapshotOffOrWithoutAddressSendsNothing) {
  // Each round breaks one condition and keeps the other valid: first interval 0 with a good
  // address, then interval 60 with an empty one. Either alone must stop the report.
  for (const bool off : {true, false}) {
    zg::GSInitParam param = core_test::IdleParam();
    param.upload.snapshot_upload_interval = off ? 0 : 60;
    param.upload.snapshot_upload_url = off ? http_.Url("/snap") : "";
    Init(param);
    zeb_test::RuntimeLogDelta log;
    server_->DoUploadSnapshot(nux::Snapshot());
    EXPECT_EQ(log.Of("[GameServer::DoUploadSnapshot]"), 0u);
  }
  EXPECT_TRUE(http_.Requests().empty());
}

// Without storage credentials the picture goes with the form, which then
// has no session field.
TEST_F(WebReports, SnapshotWithoutStorageCarriesThePicture) {
  zg::GSInitParam param = core_test::IdleParam();
  param.upload.snapshot_upload_interval = 60;
  param.upload.snapshot_upload_url = http_.Url("/snap");
  param.upload.snapshot_upload_timeout = 3000;
  Init(param);
  // The reply is JSON within JSON: the raw string keeps the backslashes, so the body value is
  // itself a JSON text with ret and msg.
  http_.Script(R"({"body": "{\"ret\": 0, \"msg\": \"ok\"}"})");
  zeb_test::RuntimeLogDelta log;
  nux::Snapshot snapshot;
  // Two non-text bytes and the ten of "jpeg-bytes" make 12, the file_size expected below. The
  // explicit length must match the literal.
  snapshot.set_snapshot_data(std::string("\xff\xd8jpeg-bytes", 12));
  server_->DoUploadSnapshot(snapshot);
  const auto request = http_.OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(FormField(request.body, "gsid"), "17");
  EXPECT_EQ(FormField(request.body, "file_size"), "12");
  EXPECT_FALSE(HasField(request.body, "session"));
  EXPECT_NE(request.body.find("jpeg-bytes"), std::string::npos);
  EXPECT_EQ(log.Of("[GameServer::DoUploadSnapshot] succeeded. response:"), 1u);
  EXPECT_EQ(log.Of("Upload to oss"), 0u);
}

// The snapshot notice's reply is read like the illegal-behaviour report's.
TEST_F(WebReports, SnapshotReplyOfTheWrongShapeEndsTheReportWithItsReason) {
  zg::GSInitParam param = core_test::IdleParam();
  param.upload.snapshot_upload_interval = 60;
  param.upload.snapshot_upload_url = http_.Url("/snap");
  param.upload.snapshot_upload_timeout = 3000;
  Init(param);
  // Well-formed JSON that lacks ret, so parsing itself succeeds and the check for required fields
  // is what fails. Two lines follow: one quoting the response, one giving the reason.
  http_.Script(R"({"body": "{\"msg\": \"no ret\"}"})");
  zeb_test::RuntimeLogDelta log;
  server_->DoUploadSnapshot(nux::Snapshot());
  EXPECT_EQ(log.Of("[GameServer::DoUploadSnapshot] Parse result as json failed. no ret or msg. response:"), 1u);
  EXPECT_EQ(log.Of("[GameServer::DoUploadSnapshot] Parse result error. str: no ret or msg in json"), 1u);
}

// A storage endpoint that accepts no connection holds the snapshot report
// only for the configured time-out (milliseconds, taken as whole seconds),
// not for that many seconds; the picture then goes with the form.
TEST_F(WebReports, UnreachableStorageIsGivenUpAfterTheConfiguredTimeOut) {
  const StalledListener storage;
  zg::GSInitParam param = core_test::IdleParam();
  param.upload.snapshot_upload_interval = 60;
  param.upload.snapshot_upload_url = http_.Url("/snap");
  param.upload.snapshot_upload_timeout = 1500;
  param.upload.snapshot_bucket = "zeb-snaps";
  param.aos.aos_endpoint = "http://127.0.0.1:" + std::to_string(storage.Port());
  param.aos.aos_access_key_id = "oss-id";
  param.aos.aos_access_key_secret = "oss-secret";
  Init(param);
  http_.Script(R"({"body": "{\"ret\": 0, \"msg\": \"ok\"}"})");
  zeb_test::RuntimeLogDelta log;
  nux::Snapshot snapshot;
  snapshot.set_snapshot_data("jpeg-unstored");
  // Run on its own thread so that the test can put a bound on the wait. The future's destructor
  // waits for the task, so the server and the snapshot captured by reference outlive it even when
  // the ASSERT below returns early.
  auto report = std::async(std::launch::async, [&] { server_->DoUploadSnapshot(snapshot); });
  // Far above the 2 s connect limit, far below the 1500 s of the fault (or
  // the system's own limit of about two minutes).
  ASSERT_EQ(report.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(log.Of("[GameServer::DoUploadSnapshot] Upload to oss FAILED."), 1u);
  // The failed store does not end the report: the notice still arrives, once, with the picture in
  // it.
  EXPECT_NE(http_.OnlyRequest().body.find("jpeg-unstored"), std::string::npos);
}

// A stored picture is only announced: six fields ending with the session,
// and no picture in the form.
TEST_F(WebReports, SnapshotStoredInObjectStorageIsAnnounced) {
  // A second peer, so that the upload and the notice are recorded apart and each can be checked to
  // be the only request of its kind.
  zeb_net_test::LoopbackServer storage;
  // Bucket, key id and secret repeat the values given to the server below; the peer's verdict on
  // the upload depends on them, so change both places together.
  storage.Script(R"({"check": "oss", "bucket": "zeb-snaps", "key_id": "oss-id", "secret": "oss-secret"})");
  zg::GSInitParam param = core_test::IdleParam();
  param.upload.snapshot_upload_interval = 60;
  param.upload.snapshot_upload_url = http_.Url("/snap");
  param.upload.snapshot_upload_timeout = 3000;
  param.upload.snapshot_bucket = "zeb-snaps";
  param.aos.aos_endpoint = storage.Url("");
  param.aos.aos_access_key_id = "oss-id";
  param.aos.aos_access_key_secret = "oss-secret";
  param.aos.oss_key_prefix = "gs/";
  Init(param);
  http_.Script(R"({"body": "{\"ret\": 0, \"msg\": \"ok\"}"})");
  zeb_test::RuntimeLogDelta log;
  nux::Snapshot snapshot;
  snapshot.set_snapshot_data("jpeg-stored");
  server_->DoUploadSnapshot(snapshot);
  const auto put = storage.OnlyRequest();
  EXPECT_EQ(put.verdict, "ok");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The key opens with the configured "gs/" and has the gsid 17 as its last fixed folder;
  // what follows is left open.
  EXPECT_EQ(put.key.rfind("gs/screenshot/0/0/17/", 0), 0u) << put.key;
  EXPECT_EQ(put.body, "jpeg-stored");
  const auto notice = http_.OnlyRequest();
  // The session is 0 here and not the 31 of SetUp, which the other reports send.
  EXPECT_EQ(FormField(notice.body, "session"), "0");
  EXPECT_FALSE(HasField(notice.body, "upload"));
  EXPECT_EQ(notice.body.find("jpeg-stored"), std::string::npos);
  EXPECT_EQ(log.Of("[GameServer::DoUploadSnapshot] Upload to oss OK."), 1u);
  EXPECT_EQ(log.Of("oss-secret"), 0u);
}

TEST_F(WebReports, IllegalBehaviourStrategyQuitsAfterItsDelay) {
  Init(IllegalParam(), true);
  // The numbers are sent as strings on purpose: "0" must count as success and "30" as a delay,
  // just as plain numbers do in the tests below.
  http_.Script(R"({"body": "{\"ret\": \"0\", \"msg\": \"ok\", \"strategy\": {\"quitaftersecs\": \"30\", \"notice\": \"\"}}"})");
  server_->DoIllegalBehaviourNotify(Notify(""));
  const auto request = http_.OnlyRequest();
  EXPECT_EQ(FormField(request.body, "gsid"), "17");
  EXPECT_EQ(FormField(request.body, "sessionid"), "31");
  EXPECT_EQ(FormField(request.body, "deviceid"), "dev 1&2");
  EXPECT_FALSE(HasField(request.body, "upload"));
  // The manual clock brackets the delay without real waiting: at 29.9 s there is no kick yet, and
  // 0.2 s later, at 30.1 s, there is exactly one.
  ASSERT_TRUE(core_test::AdvanceUntilLoopRan(*server_, clock_, 29900ms));
  EXPECT_EQ(fakes_.journal.Count("handler.DoKick 0 soft"), 0);
  ASSERT_TRUE(core_test::AdvanceUntilLoopRan(*server_, clock_, 200ms));
  EXPECT_EQ(fakes_.journal.Count("handler.DoKick 0 soft"), 1);
  std::lock_guard<std::mutex> guard(handler_->lock);
  ASSERT_EQ(handler_->kicks.size(), 1u);
  EXPECT_EQ(handler_->kicks[0].kick_reason(), nux::Kick::ILLEGAL_BEHAVIOUR_MODIFY_DISPLAY);
}

// A negative delay is no delay: the kick and the quit follow at once.
TEST_F(WebReports, ANegativeStrategyDelayKicksAtOnce) {
  Init(IllegalParam(), true);
  http_.Script(R"({"body": "{\"ret\": 0, \"msg\": \"ok\", \"strategy\": {\"quitaftersecs\": \"-5\"}}"})");
  server_->DoIllegalBehaviourNotify(Notify(""));
  // A short step is enough, as it only has to give the loop a chance to run what is already due.
  ASSERT_TRUE(core_test::AdvanceUntilLoopRan(*server_, clock_, 20ms));
  EXPECT_EQ(fakes_.journal.Count("handler.DoKick 0 soft"), 1);
}

TEST_F(WebReports, IllegalBehaviourReplies) {
  Init(IllegalParam());
  struct Case {
    // Pasted into a JSON string when the reply is scripted, so its own quotes must already be
    // escaped.
    const char* body;
    std::vector<const char*> logs;
  };
  // In order: success without a strategy, which logs both the success and the missing part; a
  // refusal whose code is reported although a strategy came along; text that is not JSON; and JSON
  // without msg.
  const Case cases[] = {
      {R"({\"ret\": 0, \"msg\": \"ok\"})",
       {"[GameServer::DoIllegalBehaviourNotify] succeeded. response:",
        "[GameServer::DoIllegalBehaviourNotify] Parse result as json failed. no strategy. response:"}},
      {R"({\"ret\": 5, \"msg\": \"no\", \"strategy\": {\"quitaftersecs\": 1}})",
       {"[GameServer::DoIllegalBehaviourNotify] FAILED, err code=5"}},
      {R"(not json)",
       {"[GameServer::DoIllegalBehaviourNotify] Parse result as json failed. response:not json",
        "[GameServer::DoIllegalBehaviourNotify] Parse result error. str: wrong json"}},
      {R"({\"ret\": 0})",
       {"[GameServer::DoIllegalBehaviourNotify] Parse result as json failed. no ret or msg.",
        "[GameServer::DoIllegalBehaviourNotify] Parse result error. str: no ret or msg in json"}},
  };
  for (const Case& c : cases) {
    http_.Script(std::string(R"({"body": ")") + c.body + "\"}");
    zeb_test::RuntimeLogDelta log;
    server_->DoIllegalBehaviourNotify(Notify(""));
    for (const char* line : c.logs) EXPECT_EQ(log.Of(line), 1u) << c.body << " / " << line;
  }
}

// The evidence leaves the host only from the evidence folder, as a regular
// file below the size limit; otherwise the report goes without it.
TEST_F(WebReports, EvidenceIsUploadedOnlyFromItsFolderAndBelowTheLimit) {
  Init(IllegalParam());
  http_.Script(R"({"body": "{\"ret\": 0, \"msg\": \"ok\", \"strategy\": {}}"})");
  zeb_test::WriteFile((evidence_dir_ / "shot.png").string(), "EVIDENCE-INSIDE");
  // Exactly the limit of 1024 bytes, which is already too large: a file must be smaller to be
  // sent.
  zeb_test::WriteFile((evidence_dir_ / "big.png").string(), std::string(1024, 'B'));
  zeb_test::WriteFile((folder_.path() / "outside.txt").string(), "EVIDENCE-OUTSIDE");
  // The link's name lies inside the evidence folder but its target does not, so the decision has
  // to follow the target.
  fs::create_symlink(folder_.path() / "outside.txt", evidence_dir_ / "link.png");
  // Shares the leading text ".../evidence" with the real folder; a plain string prefix comparison
  // would let its files through.
  fs::create_directories(folder_.path() / "evidence-other");
  zeb_test::WriteFile((folder_.path() / "evidence-other" / "near.png").string(), "EVIDENCE-NEIGHBOUR");
  struct Case {
    std::string path;
    bool uploaded;
  };
  // The path through ".." also begins with the evidence folder as text. The last two cases name a
  // missing file and the folder itself, which is no regular file.
  const Case cases[] = {
      {(evidence_dir_ / "shot.png").string(), true},
      {(evidence_dir_ / ".." / "outside.txt").string(), false},
      {(evidence_dir_ / "link.png").string(), false},
      {(evidence_dir_ / "big.png").string(), false},
      {(folder_.path() / "evidence-other" / "near.png").string(), false},
      {(evidence_dir_ / "missing.png").string(), false},
      {evidence_dir_.string(), false},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    server_->DoIllegalBehaviourNotify(Notify(c.path));
    const auto requests = http_.Requests();
    // The peer keeps earlier requests, so the count must grow by one per case. This shows that a
    // refused file does not hold back the report, and that back() belongs to the current case.
    ASSERT_EQ(requests.size(), seen + 1) << c.path;
    const std::string& body = requests.back().body;
    EXPECT_EQ(HasField(body, "upload"), c.uploaded) << c.path;
    EXPECT_EQ(body.find("EVIDENCE-OUTSIDE"), std::string::npos) << c.path;
    EXPECT_EQ(body.find("EVIDENCE-NEIGHBOUR"), std::string::npos) << c.path;
    ++seen;
  }
  EXPECT_NE(http_.Requests().front().body.find("EVIDENCE-INSIDE"), std::string::npos);
}

TEST_F(WebReports, IllegalBehaviourIsRetriedOnceThenGivenUp) {
  zg::GSInitParam param = IllegalParam();
  param.op_business.illegal_behaviour.url =
      "http://127.0.0.1:" + std::to_string(zeb_test::ReservedLoopbackPort()) + "/illegal";
  Init(param);
  zeb_test::RuntimeLogDelta log;
  server_->DoIllegalBehaviourNotify(Notify(""));
  // The failure line belongs to the report as a whole and must appear once, not once per attempt.
  EXPECT_EQ(log.Of("[GameServer::DoIllegalBehaviourNotify] HTTP FAILED. Error:7"), 1u);
}

// Every query value is escaped; the login token goes to the service but
// never into the log.
TEST_F(WebReports, GameToWebEscapesValuesAndKeepsTheTokenOutOfTheLog) {
  zg::GSInitParam param = core_test::IdleParam();
  // The address already ends in the question mark; the query is appended straight to it.
  param.op_business.game_to_web.url = http_.Url("/web?");
  param.op_business.game_to_web.timeout = 3000;
  Init(param);
  http_.Script(R"({"body": "{\"ret\": 3, \"msg\": \"m\"}"})");
  zeb_test::RuntimeLogDelta log;
  server_->GameMsgToWeb("a&b c={\"k\":1}");
  const auto request = http_.OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  // The blank becomes %20 and not a plus sign, and "a&b c=" turns into a%26b%20c%3D, so the
  // message cannot add parameters of its own. No test value is set for playmode and gameid, which
  // go out as -1.
  EXPECT_EQ(request.path,
            "/web?gsid=17&playmode=-1&gameid=-1&saveid=12&session=31&deviceid=dev%201%262&account=555&role=1"
            "&logintoken=secret-login%26token&json=a%26b%20c%3D%7B%22k%22%3A1%7D");
  // Searches for the part before the ampersand, which reads the same raw and escaped, so either
  // form of the token in the log would be found.
  EXPECT_EQ(log.Of("secret-login"), 0u);
  EXPECT_EQ(log.Of("[GameServer::GameMsgToWeb] Request is "), 1u);
  EXPECT_EQ(log.Of("[GameServer::GameMsgToWeb] Result:3"), 1u);
}

TEST_F(WebReports, MessageSdkRelay) {
  Init(core_test::IdleParam());
  Q9::PROTOCOLS::SendMsg to_client;
  to_client.mutable_header()->set_send_to(Q9::PROTOCOLS::SendMsg::MsgHeader::CLIENT);
  EXPECT_EQ(server_->SendMsgToMsgSDK(to_client), 1);
  const std::string bytes = "from-app";
  // The raw bytes from the app are wrapped before they reach the handler: they become the payload
  // of a message marked RESP and addressed to CLIENT. The message sent above leaves no entry in
  // the handler's list, hence the single one.
  server_->OnMsgSdkMessage(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::lock_guard<std::mutex> guard(handler_->lock);
  ASSERT_EQ(handler_->sdk_messages.size(), 1u);
  EXPECT_EQ(handler_->sdk_messages[0].payload(), "from-app");
  EXPECT_EQ(handler_->sdk_messages[0].header().msg_type(), Q9::PROTOCOLS::SendMsg::MsgHeader::RESP);
  EXPECT_EQ(handler_->sdk_messages[0].header().send_to(), Q9::PROTOCOLS::SendMsg::MsgHeader::CLIENT);
}

// Reports beyond the limit are dropped with a line, until one has ended.
TEST(ReportWorkers, BeyondTheLimitReportsAreDroppedUntilOneEnds) {
  zg::ReportWorkers workers(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  // Each job holds its own copy of the shared future, so several threads can wait on the one
  // promise. The counter is captured by reference and must outlive the jobs, which JoinAll below
  // ensures.
  const auto job = [&ran, gate] {
    gate.wait();
    ++ran;
  };
  zeb_test::RuntimeLogDelta log;
  EXPECT_TRUE(workers.Start("[first]", job));
  EXPECT_TRUE(workers.Start("[second]", job));
  EXPECT_FALSE(workers.Start("[third]", job));
  EXPECT_EQ(workers.Running(), 2u);
  EXPECT_EQ(log.Of("[GameServer] [third] dropped: 2 web reports still wait for their services"), 1u);
  release.set_value();
  // Opening the gate only lets the jobs finish; their places become free a little later, so
  // starting the fourth at once could still be refused.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return workers.Running() == 0; }));
  EXPECT_TRUE(workers.Start("[fourth]", job));
  workers.JoinAll();
  // First, second and fourth ran; the third was dropped, not queued. The fourth did not wait,
  // because the gate stays open once set.
  EXPECT_EQ(ran.load(), 3);
}

TEST_F(WebReports, NoUserDoesNotQuit) {
  Init(core_test::IdleParam());
  zeb_test::RuntimeLogDelta log;
  // The idle parameters leave quitting when idle switched off, as the logged 0 shows, so the
  // request is declined.
  EXPECT_FALSE(server_->DoNoUserQuit());
  EXPECT_EQ(log.Of("[GameServer::DoNoUserQuit] quitWhenIdle=0, hasButtonInput=0"), 1u);
}

}  // namespace
