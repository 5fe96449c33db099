// The indexer link against the indexer stand-in and the token-service
// stand-in on loopback: settings checks, the connect URL, frame dispatch and
// replies, heartbeats, reconnection and the exit rule, and log lines free of
// tokens and secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/LogMessage.h"
#include "indexer_standin_peer.h"
#include "net/IndexerExchangeEndpoint.h"
#include "support/net_test_support.h"
#include "support/reserved_port.h"
#include "support/wait_until.h"
#include "protocol/ProtoPacker.h"
#include "protocol_id_def.pb.h"
#include "zeb_indexer.pb.h"

namespace {

using namespace Zephorama::GAMESERVER;
using namespace zeb_net_test;
using namespace std::chrono_literals;
using zeb_test::WaitUntil;
namespace pb = Q9::PROTOCOLS;

constexpr std::uint32_t kFlag = NUX::PROTOCOLS::PROJ_FLAG;
// Above 2147483647, the signed 32-bit maximum, so an id narrowed on its way into a frame would
// come back changed and fail the cid comparison.
constexpr std::int64_t kContainer = 4200000001LL;
// This secret and the token texts below share the substring s3cr3t, which the log test at the end
// searches for. A new secret constant needs that substring too, or a leak of it goes unnoticed.
constexpr char kSecret[] = "idx-s3cr3t-access-key";
constexpr char kLinkToken[] = "LINK+TOKEN/s3cr3t=";
// The form kLinkToken must take inside a URL query: + becomes %2B, / becomes %2F and = becomes
// %3D. An unescaped + could be read as a blank by the receiver.
constexpr char kEscapedLinkToken[] = "LINK%2BTOKEN%2Fs3cr3t%3D";
constexpr char kPlayToken[] = "PLAY-TOKEN-s3cr3t";

// The core as the link sees it, recording every call.
class TestOwner : public IIndexerOwner {
 public:
  // Events are recorded and not run. No heartbeat follows from a posted event here, so a test that
  // wants one calls DoHeartbeat itself and the number of posted events stays predictable.
  void PostEvent(const DelayedEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(event);
  }
  void CancelEvent(std::int32_t event_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.push_back(event_id);
  }
  bool IsGameStarted() const override { return game_started; }
  void OnIndexerStartAppStream(const pb::StartAppStream& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back(message);
  }
  void OnIndexerStopAppStream(const pb::StopAppStream& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stops_.push_back(message);
  }
  // The reply is left as it came, so the sid and message that a test later reads from it were not
  // put there by this owner.
  void OnIndexerUpdateStream(const pb::UpdateStream& message, pb::UpdateStream_R&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    updates_.push_back(message);
  }
  void OnIndexerWebrtcMessage(const std::string& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    webrtc_.push_back(frame);
  }
  std::string RenewPlayToken() override { return kPlayToken; }
  std::int64_t ContainerId() const override { return kContainer; }

  std::vector<DelayedEvent> posted() const { return Copy(posted_); }
  std::vector<std::int32_t> cancelled() const { return Copy(cancelled_); }
  std::vector<pb::StartAppStream> starts() const { return Copy(starts_); }
  std::vector<pb::StopAppStream> stops() const { return Copy(stops_); }
  std::vector<pb::UpdateStream> updates() const { return Copy(updates_); }
  std::vector<std::string> webrtc() const { return Copy(webrtc_); }

  // Atomic because a test sets it while the link's threads may ask IsGameStarted. While it is
  // false, the fourth loss of the link in a row ends the process, so tests that stay offline for
  // longer set it before Start.
  std::atomic<bool> game_started{false};

 private:
  // Returns a copy made under the lock, because the link's threads may append while a test reads.
  // Two calls are two snapshots: a size from one and an element from the next agree only if
  // nothing was recorded in between.
  template <class T>
  std::vector<T> Copy(const std::vector<T>& list) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list;
  }
  mutable std::mutex mutex_;
  std::vector<DelayedEvent> posted_;
  std::vector<std::int32_t> cancelled_;
  std::vector<pb::StartAppStream> starts_;
  std::vector<pb::StopAppStream> stops_;
  std::vector<pb::UpdateStream> updates_;
  std::vector<std::string> webrtc_;
};

// The token-service stand-in, serving kLinkToken.
class TokenService {
 public:
  // The body is a JSON text inside a JSON string, hence the escaped quotes. Unpacked it reads
  // {"code":0,"msg":"ok","data":"LINK+TOKEN/s3cr3t="}. The token is pasted in as it is, so it must
  // hold no quote or backslash.
  TokenService() {
    server_.Script(R"({"status": 200, "body": "{\"code\":0,\"msg\":\"ok\",\"data\":\")" +
                   std::string(kLinkToken) + R"(\"}"})");
  }
  std::string Url() const { return server_.Url("/refresh"); }
  std::size_t Requests() const { return server_.Requests().size(); }

 private:
  LoopbackServer server_;
};

// The interval of 1000 set here is the delay_ms that the heartbeat test expects on a reposted
// event.
IndexerParams Params(const std::string& indexer_url, const std::string& refresh_url) {
  IndexerParams params;
  params.proj_flag = kFlag;
  params.register_heartbeat_interval = 1000;
  params.indexer_url = indexer_url;
  params.refresh_url = refresh_url;
  params.access_key_id = "idx-key-id";
  params.secret_access_key = kSecret;
  return params;
}

std::string ClosedUrl() { return "ws://127.0.0.1:" + std::to_string(zeb_test::ReservedLoopbackPort()) + "/link"; }

// Builds the 14-byte header and appends the body: flag in bytes 0 to 3, the constants 1 and 0,
// length in 6 to 9, side in 10, major id in 11, minor id in 12 and 13. Numbers go low byte first,
// so flag 0x11223344 is sent as 44 33 22 11. The length is taken as given and not computed, which
// lets a test announce 40 bytes and send 30.
std::string Frame(std::uint32_t flag, std::uint32_t length, std::uint8_t side, std::uint8_t major_id,
                  std::uint16_t minor_id, const std::string& body) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((flag >> (8 * i)) & 0xFF);
  bytes += '\x01';
  // Appended as a character, which adds one zero byte. The same text as a string literal would add
  // nothing and shift all later fields.
  bytes += '\x00';
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
  bytes += static_cast<char>(side);
  bytes += static_cast<char>(major_id);
  bytes += static_cast<char>(minor_id & 0xFF);
  bytes += static_cast<char>(minor_id >> 8);
  return bytes + body;
}

// A well-formed frame with side 2. The length counts the header as well, so a 6-byte body is
// announced as 20.
std::string IndexerFrame(std::uint8_t major_id, std::uint16_t minor_id, const google::protobuf::Message& message) {
  const std::string body = message.SerializeAsString();
  return Frame(kFlag, static_cast<std::uint32_t>(14 + body.size()), 2, major_id, minor_id, body);
}

struct Ids {
  int side, major_id, minor_id;
};
// Needs at least 14 bytes. The casts matter where char is signed: a byte of 0x80 would otherwise
// turn into -128 and spoil the minor id when its two halves are joined.
Ids IdsOf(const std::string& frame) {
  return {static_cast<unsigned char>(frame[10]), static_cast<unsigned char>(frame[11]),
          static_cast<unsigned char>(frame[12]) | (static_cast<unsigned char>(frame[13]) << 8)};
}

// Frames the stand-in received with these ids.
std::vector<std::string> FramesWith(const IndexerStandIn& stand_in, int major_id, int minor_id) {
  std::vector<std::string> found;
  for (const std::string& frame : stand_in.Frames()) {
    // Keeps IdsOf from reading past the end of a frame shorter than the header.
    if (frame.size() < 14) continue;
    const Ids ids = IdsOf(frame);
    if (ids.side == 2 && ids.major_id == major_id && ids.minor_id == minor_id) found.push_back(frame);
  }
  return found;
}

// Paces the send thread by hand: each released round lets it take one frame.
// Its first round comes before any wait, so a test queues its frames only
// once the thread is Parked.
class SendRounds {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the endpoint
  // that calls it; the tests declare it first for that reason. It returns false when a released
  // round has been used up, and true when a stop is requested.
  std::function<bool(const StopToken&)> Wait() {
    return [this](const StopToken& token) {
      // Counted on entry, before any round is consumed. The thread's first call makes it 1, which
      // is what Parked looks for; after Release(2) the thread comes back twice and the count is 3.
      waits_ += 1;
      while (!token.StopRequested()) {
        {
          // Held just for the check, not across the 5 ms wait below, so that Release can get in
          // while the thread is waiting.
          std::lock_guard<std::mutex> guard(lock_);
          if (released_ > 0) {
            --released_;
            return false;
          }
        }
        if (token.WaitFor(5ms)) return true;
      }
      return true;
    };
  }
  // Rounds add up, and those not yet used stay available. A test that releases more than it has
  // frames can let the thread take later frames unpaced.
  void Release(int rounds) {
    std::lock_guard<std::mutex> guard(lock_);
    released_ += rounds;
  }
  // Rounds the thread has finished (it waits once after each).
  int Waits() const { return waits_; }
  // True once the thread's unpaced first round is over: from then on only a
  // released round takes a frame.
  bool Parked() const { return waits_ >= 1; }

 private:
  std::mutex lock_;
  int released_ = 0;  // guarded by lock_
  std::atomic<int> waits_{0};
};

// A frame to the indexer (a relayed answer) that the stand-in's record
// tells apart by `tag`.
std::string TaggedFrame(const std::string& tag) {
  pb::RTCWebrtcSendSDP answer;
  answer.set_msg(tag);
  return IndexerFrame(2, 1, answer);
}

std::vector<std::string> TagsAt(const IndexerStandIn& stand_in) {
  std::vector<std::string> tags;
  for (const std::string& frame : FramesWith(stand_in, 2, 1)) {
    pb::RTCWebrtcSendSDP answer;
    if (answer.ParseFromString(frame.substr(14))) tags.push_back(answer.msg());
  }
  return tags;
}

class IndexerEndpointTest : public ::testing::Test {
 protected:
  // The packer is one shared instance, so the flag is set once per suite and not per test. The
  // transport suite inherits this function and runs it as well.
  static void SetUpTestSuite() { ProtoPacker::Instance().SetProjFlag(kFlag); }

  // The callbacks capture the fixture, which outlives an endpoint declared in a test body.
  IndexerEndpointOptions Options(std::chrono::milliseconds wait = 20ms) {
    IndexerEndpointOptions options;
    options.reconnect_wait = wait;
    options.ca_file = Certs().ca;
    options.exit_process = [this](int code) {
      // Stored before exits_ is raised. A test waits for exits_ and then reads the code, so the
      // other order could show it the old value.
      exit_code_ = code;
      ++exits_;
    };
    // A counter in place of a clock: it starts at 1000 and is raised before it is returned, so the
    // first stamp is 1001 and the heartbeat line can be compared as a whole.
    options.ticks = [this] { return ++tick_; };
    return options;
  }

  // An endpoint connected to `stand_in` over `scheme`.
  void Connect(IndexerExchangeEndpoint& endpoint, const IndexerStandIn& stand_in, const std::string& scheme = "ws") {
    // The settings have to be accepted before Start. A failed ASSERT here leaves this helper
    // alone; the calling test carries on with its next statement.
    ASSERT_TRUE(endpoint.InitializeIndexerEndpoint(Params(stand_in.Url(scheme), tokens_.Url())));
    ASSERT_TRUE(endpoint.Start());
    // The open handler's last step posts the first heartbeat event.
    ASSERT_TRUE(WaitUntil([&] { return endpoint.IsConnected() && !owner_.posted().empty(); }));
  }

  TokenService tokens_;
  TestOwner owner_;
  std::atomic<int> exits_{0};
  // Starts at -1, so an exit with code 0 can be told from no exit at all.
  std::atomic<int> exit_code_{-1};
  std::atomic<std::uint64_t> tick_{1000};
};

// Schemes are accepted in either case, and each URL has its own error line. Start is not called,
// so the addresses need no server behind them.
TEST_F(IndexerEndpointTest, SettingsChecksOfTheTwoUrls) {
  struct Case {
    std::string indexer_url, refresh_url;
    bool accepted;
    const char* error_line;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:1/link", "http://127.0.0.1:1/r", true, ""},
      {"WSS://127.0.0.1:1/link", "HTTPS://127.0.0.1:1/r", true, ""},
      {"wss://127.0.0.1:1/link", "https://127.0.0.1:1/r", true, ""},
      {"tcp://127.0.0.1:1/link", "http://127.0.0.1:1/r", false, "indexer url is invalid"},
      {"", "http://127.0.0.1:1/r", false, "indexer url is invalid"},
      {"ws://127.0.0.1:1/link", "", false, "refresh url is invalid"},
      {"ws://127.0.0.1:1/link", "ftp://127.0.0.1:1/r", false, "refresh url is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.indexer_url + " " + c.refresh_url);
    // Created anew for each case, before the call under test, so that the lines of earlier cases
    // are not counted.
    const zeb_test::RuntimeLogDelta log;
    IndexerExchangeEndpoint endpoint(owner_, Options());
    EXPECT_EQ(endpoint.InitializeIndexerEndpoint(Params(c.indexer_url, c.refresh_url)), c.accepted);
    const std::string expected_line = c.accepted ? "Indexer: InitializeIndexerEndpoint OK..." : c.error_line;
    EXPECT_EQ(log.Of(expected_line), 1u);
  }
}

class IndexerEndpointTransportTest : public IndexerEndpointTest,
                                     public ::testing::WithParamInterface<const char*> {};

TEST_P(IndexerEndpointTransportTest, ConnectsWithTheEscapedTokenAndStartsTheHeartbeatChain) {
  const bool tls = std::string(GetParam()) == "wss";
  // The TLS run uses a certificate signed by the authority whose file Options hands to the
  // endpoint; the plain run has none.
  IndexerStandIn stand_in(WithCert(tls ? StandInCert::kSignedByCa : StandInCert::kNone));
  const zeb_test::RuntimeLogDelta log;
  IndexerExchangeEndpoint endpoint(owner_, Options());
  Connect(endpoint, stand_in, GetParam());
  ASSERT_TRUE(WaitUntil([&] { return stand_in.OpenTokens().size() == 1; }));
  EXPECT_EQ(stand_in.OpenTokens()[0], kEscapedLinkToken);
  // The stand-in records the open before the link's own open handler runs.
  ASSERT_TRUE(WaitUntil([&] { return !owner_.posted().empty(); }));
  // The open posts exactly one event, with a delay of 0, so the first heartbeat is due at once.
  // Later ones are spaced by the interval.
  ASSERT_EQ(owner_.posted().size(), 1u);
  EXPECT_EQ(owner_.posted()[0].id, kEventIndexerHeartbeat);
  EXPECT_EQ(owner_.posted()[0].delay_ms, 0u);
  EXPECT_EQ(endpoint.ReconnectCount(), 0);
  EXPECT_EQ(log.Of("Indexer: Start service,Connect " + stand_in.Url(GetParam()) + "?x-linkToken='"), 1u);  // the record's text ends there
  EXPECT_EQ(log.Of("Indexer: connection indexer successful,start response heartbeat"), 1u);

  // A heartbeat reaches the indexer as a 2/1/0 frame.
  pb::HeartBeat_ZEB2IDX heartbeat;
  heartbeat.set_container_id(kContainer);
  // With false the frame is sent but no further event is posted.
  endpoint.DoHeartbeat(heartbeat, false);
  ASSERT_TRUE(WaitUntil([&] { return FramesWith(stand_in, 1, 0).size() == 1; }));
  EXPECT_TRUE(endpoint.Stop());
  EXPECT_FALSE(endpoint.SendMessage(IndexerFrame(1, 0, heartbeat)));
  // Counted without waiting, which holds only if Stop returns after both threads have written
  // their last line.
  EXPECT_EQ(log.Of("Indexer: pkt recv thread exit"), 1u);
  EXPECT_EQ(log.Of("Indexer: pkt send thread exit"), 1u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, IndexerEndpointTransportTest, ::testing::Values("ws", "wss"));

// Calls DispatchMessage on the test's own thread, so the owner's records and the log can be
// checked right after each call without waiting.
TEST_F(IndexerEndpointTest, FrameTableOfTheDispatcher) {
  IndexerStandIn stand_in;
  IndexerExchangeEndpoint endpoint(owner_, Options());
  Connect(endpoint, stand_in);

  pb::StartAppStream start;
  start.set_sid(5);
  pb::StopAppStream stop;
  stop.set_msg("bye");
  // With the 14-byte header this makes a frame of 30 bytes, ten short of the announced 40.
  const std::string thirty_bytes_body(16, '\0');
  // The three counts are increases expected from this one frame, not totals, because the owner
  // keeps its records through the whole table.
  struct Case {
    const char* what;
    std::string payload;
    bool accepted;
    const char* log_line;  // empty: none of the refusal or unknown lines
    std::size_t webrtc, starts, stops;
  };
  const char* const kHeader = "Indexer: Can't read transLayerHeader from message payload";
  const char* const kBody = "Indexer:Can't read transLayerBody from message payload";
  const char* const kSide = "Indexer: Protocol header not available";
  const char* const kUnknown = "Indexer: Unknow message,It never happens";
  // The rows fix these rules: fewer than 14 bytes is refused; the announced length is enforced for
  // our own flag alone, and extra bytes are tolerated; a side other than 2 is refused. Accepted
  // does not mean handled: unknown minor ids under major 0 are accepted with a log line, while
  // 2/1/0, 2/3/0, 2/9/0 and 2/2/5 are accepted in silence.
  const Case cases[] = {
      {"13 bytes", Frame(kFlag, 14, 2, 0, 4, "").substr(0, 13), false, kHeader, 0, 0, 0},
      {"our flag, length 40, 30 bytes", Frame(kFlag, 40, 2, 2, 0, thirty_bytes_body), false, kBody, 0, 0, 0},
      {"another flag, length 40, 30 bytes", Frame(0x11223344, 40, 2, 2, 0, thirty_bytes_body), true, "", 1, 0, 0},
      {"our flag, longer than its length", Frame(kFlag, 14, 2, 2, 1, thirty_bytes_body), true, "", 1, 0, 0},
      {"link side 3", Frame(kFlag, 14, 3, 0, 4, ""), false, kSide, 0, 0, 0},
      {"2/0/2", Frame(kFlag, 14, 2, 0, 2, ""), true, kUnknown, 0, 0, 0},
      {"2/0/3", Frame(kFlag, 14, 2, 0, 3, ""), true, kUnknown, 0, 0, 0},
      {"2/0/9", Frame(kFlag, 14, 2, 0, 9, ""), true, kUnknown, 0, 0, 0},
      {"2/1/0", Frame(kFlag, 14, 2, 1, 0, ""), true, "", 0, 0, 0},
      {"2/3/0", Frame(kFlag, 14, 2, 3, 0, ""), true, "", 0, 0, 0},
      {"2/9/0", Frame(kFlag, 14, 2, 9, 0, ""), true, "", 0, 0, 0},
      {"2/2/5", Frame(kFlag, 14, 2, 2, 5, ""), true, "", 0, 0, 0},
      {"2/2/0", Frame(kFlag, 14, 2, 2, 0, ""), true, "", 1, 0, 0},
      {"2/0/0", IndexerFrame(0, 0, start), true, "", 0, 1, 0},
      {"2/0/1", IndexerFrame(0, 1, stop), true, "", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t webrtc = owner_.webrtc().size();
    const std::size_t starts = owner_.starts().size();
    const std::size_t stops = owner_.stops().size();
    const zeb_test::RuntimeLogDelta log;
    EXPECT_EQ(endpoint.DispatchMessage(c.payload), c.accepted);
    for (const char* line : {kHeader, kBody, kSide, kUnknown}) {
      // Compared by content. The row's own line must appear once and the other three not at all;
      // an empty log_line matches none of them, so all four must be absent.
      EXPECT_EQ(log.Of(line), std::string(line) == c.log_line ? 1u : 0u) << line;
    }
    ASSERT_EQ(owner_.webrtc().size(), webrtc + c.webrtc);
    if (c.webrtc != 0) {
      EXPECT_EQ(owner_.webrtc().back(), c.payload);  // header included
    }
    ASSERT_EQ(owner_.starts().size(), starts + c.starts);
    if (c.starts != 0) {
      EXPECT_EQ(owner_.starts().back().sid(), 5);
    }
    ASSERT_EQ(owner_.stops().size(), stops + c.stops);
    if (c.stops != 0) {
      EXPECT_EQ(owner_.stops().back().msg(), "bye");
    }
  }
  // The 13-byte frame and the side-3 frame carry the ids 0/4 of a token request, so answering
  // either of them would add a frame here.
  EXPECT_TRUE(FramesWith(stand_in, 0, 4).empty());  // nothing above asked for a token

  // The 14-byte token request is answered with a 2/0/4 RequireToken_R.
  EXPECT_TRUE(endpoint.DispatchMessage(Frame(kFlag, 14, 2, 0, 4, "")));
  ASSERT_TRUE(WaitUntil([&] { return FramesWith(stand_in, 0, 4).size() == 1; }));
  const std::string reply_frame = FramesWith(stand_in, 0, 4)[0];
  pb::RequireToken_R reply;
  ASSERT_TRUE(reply.ParseFromString(reply_frame.substr(14)));
  EXPECT_EQ(reply.error_code(), 0);
  EXPECT_EQ(reply.error_msg(), "Get playtoken successful!");
  EXPECT_EQ(reply.play_token(), kPlayToken);
  EXPECT_EQ(reply.cid(), kContainer);
  // The request has no body and so no sid. The reply keeps 0 although the start message dispatched
  // earlier carried 5.
  EXPECT_EQ(reply.sid(), 0);
  // Only the first four bytes, the flag, are compared; the zeros given for the other fields are
  // cut off.
  EXPECT_EQ(reply_frame.substr(0, 4), Frame(kFlag, 0, 0, 0, 0, "").substr(0, 4));
}

TEST_F(IndexerEndpointTest, UpdateStreamIsHandedOnAndAnsweredWithItsSid) {
  pb::UpdateStream update;
  update.set_sid(77);
  update.add_encode_spec()->set_reso_fps_default(60);
  IndexerStandIn stand_in(SendingOnOpen({IndexerFrame(0, 5, update)}));
  IndexerExchangeEndpoint endpoint(owner_, Options());
  Connect(endpoint, stand_in);
  ASSERT_TRUE(WaitUntil([&] { return FramesWith(stand_in, 0, 5).size() == 1; }));
  pb::UpdateStream_R reply;
  ASSERT_TRUE(reply.ParseFromString(FramesWith(stand_in, 0, 5)[0].substr(14)));
  EXPECT_EQ(reply.sid(), 77);
  EXPECT_EQ(reply.error_code(), 0);
  EXPECT_EQ(reply.error_msg(), "update success");
  // No wait is needed: the owner is handed the reply object before it is sent, so a reply that has
  // arrived means the update was recorded.
  ASSERT_EQ(owner_.updates().size(), 1u);
  EXPECT_EQ(owner_.updates()[0].encode_spec(0).reso_fps_default(), 60u);
}

TEST_F(IndexerEndpointTest, HeartbeatStampsAreLoggedEveryFifthAndRepostFollowsTheInterval) {
  pb::HeartBeat_ZEB2IDX heartbeat;
  heartbeat.set_container_id(kContainer);
  heartbeat.set_start_ts(123);
  {
    // Link down: nothing is queued and the chain ends.
    IndexerExchangeEndpoint down(owner_, Options());
    const zeb_test::RuntimeLogDelta log;
    // Asks for a repost, yet none is made while the link is down. The stamps further down still
    // begin at 1001, so this call used up no tick either.
    down.DoHeartbeat(heartbeat, true);
    EXPECT_EQ(log.Of("Connection breaked,so it do NOT post heartbeat."), 1u);
    EXPECT_TRUE(owner_.posted().empty());
  }
  IndexerStandIn stand_in;
  IndexerExchangeEndpoint endpoint(owner_, Options());
  Connect(endpoint, stand_in);
  const zeb_test::RuntimeLogDelta log;
  // The first five calls fill one line of stamps and the sixth begins the next, which is not
  // written yet. Only the sixth asks for a repost, so just one event is added.
  for (int i = 0; i < 6; ++i) endpoint.DoHeartbeat(heartbeat, i == 5);
  // The line break that ends the stamps becomes a blank in the log record.
  EXPECT_EQ(log.Of("[IndexerExchangeEndpoint::DoHeartbeat] timestamps:1001.1002.1003.1004.1005. "), 1u);
  // Searches for the prefix alone, to show that the sixth stamp did not produce a second line.
  EXPECT_EQ(log.Of("[IndexerExchangeEndpoint::DoHeartbeat] timestamps:"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return FramesWith(stand_in, 1, 0).size() == 6; }));
  pb::HeartBeat_ZEB2IDX sent;
  ASSERT_TRUE(sent.ParseFromString(FramesWith(stand_in, 1, 0)[5].substr(14)));
  EXPECT_EQ(sent.start_ts(), 123);
  const std::vector<DelayedEvent> posted = owner_.posted();
  ASSERT_EQ(posted.size(), 2u);  // the open's, then the sixth heartbeat's
  EXPECT_EQ(posted[1].id, kEventIndexerHeartbeat);
  EXPECT_EQ(posted[1].delay_ms, 1000u);
}

TEST_F(IndexerEndpointTest, ServerCloseCancelsHeartbeatsAndStopEndsTheReconnectWaitAtOnce) {
  IndexerStandIn stand_in(ClosingOnOpen(4001));
  // The long wait keeps the link between its close and the next attempt when Stop is called. A
  // Stop that sat the wait out would take about a minute and break the 30 s limit below.
  IndexerExchangeEndpoint endpoint(owner_, Options(60s));
  const zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(endpoint.InitializeIndexerEndpoint(Params(stand_in.Url(), tokens_.Url())));
  ASSERT_TRUE(endpoint.Start());
  ASSERT_TRUE(WaitUntil([&] { return log.Of("Indexer: connection indexer close: websocket close") == 1; }));
  EXPECT_EQ(log.Of(" ,remote code:4001"), 1u);
  // The close is logged before the heartbeat is cancelled.
  EXPECT_TRUE(WaitUntil([&] { return owner_.cancelled() == std::vector<std::int32_t>{kEventIndexerHeartbeat}; }))
      << owner_.cancelled().size();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(endpoint.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);  // far from the 60 s wait
  EXPECT_EQ(log.Of("Indexer: websocket Reconnection"), 0u);
}

TEST_F(IndexerEndpointTest, ReconnectReachesAServerStartedLaterWithAFreshToken) {
  // Without a game the exit rule could strike before the server is started, since attempts follow
  // each other after only 50 ms.
  owner_.game_started = true;
  const int port = zeb_test::ReservedLoopbackPort();
  IndexerExchangeEndpoint endpoint(owner_, Options(50ms));
  ASSERT_TRUE(endpoint.InitializeIndexerEndpoint(
      Params("ws://127.0.0.1:" + std::to_string(port) + "/link", tokens_.Url())));
  ASSERT_TRUE(endpoint.Start());
  // Makes sure that an attempt has been counted before the server exists; otherwise the first
  // connect might succeed and nothing would be reconnected.
  ASSERT_TRUE(WaitUntil([&] { return endpoint.ReconnectCount() >= 1; }));
  IndexerStandIn stand_in(OnPort(port));
  ASSERT_TRUE(WaitUntil([&] { return endpoint.IsConnected(); }));
  // The open handler marks the link up first and resets the counter after.
  EXPECT_TRUE(WaitUntil([&] { return endpoint.ReconnectCount() == 0; }));  // reset by the open
  // The stand-in writes the open down after the link has seen it.
  ASSERT_TRUE(WaitUntil([&] { return !stand_in.OpenTokens().empty(); }));
  ASSERT_EQ(stand_in.OpenTokens().size(), 1u);
  EXPECT_EQ(stand_in.OpenTokens()[0], kEscapedLinkToken);
  EXPECT_GE(tokens_.Requests(), 2u);  // one at start, one per attempt
}

// A crash reported while the indexer is away is not lost: the last
// game-state event goes out once the link is back, once.
TEST_F(IndexerEndpointTest, AGameStateEventOfAnOutageReachesTheIndexerAfterTheReconnect) {
  owner_.game_started = true;
  auto first = std::make_unique<IndexerStandIn>();
  const int port = first->port();
  IndexerExchangeEndpoint endpoint(owner_, Options(100ms));
  Connect(endpoint, *first);
  const zeb_test::RuntimeLogDelta log;
  first.reset();  // the indexer goes away
  // The report must come after the link has noticed the loss. Made earlier, it would find the link
  // still marked as up and not take the path that keeps the event.
  ASSERT_TRUE(WaitUntil([&] { return !endpoint.IsConnected(); }, 10s));
  pb::Event_ZEB2IDX crash;
  crash.set_msg("Game process crashes");
  crash.set_error_code(116031);
  crash.set_container_id(kContainer);
  crash.set_quit_reason(pb::GAME_CRASH);
  endpoint.DoReportGameState(crash);
  EXPECT_EQ(log.Of("Indexer: the link is down, the game-state event is kept until it is back"), 1u);

  IndexerStandIn second(OnPort(port));
  ASSERT_TRUE(WaitUntil([&] { return FramesWith(second, 1, 1).size() == 1; }, 20s));
  pb::Event_ZEB2IDX received;
  ASSERT_TRUE(received.ParseFromString(FramesWith(second, 1, 1)[0].substr(14)));
  EXPECT_EQ(received.quit_reason(), pb::GAME_CRASH);
  EXPECT_EQ(received.error_code(), 116031);
  EXPECT_EQ(log.Of("Indexer: sending the game-state event kept while the link was down"), 1u);
  // Sent once: a later open of the link sends nothing again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FramesWith(second, 1, 1).size(), 1u);
}

// An indexer that stops reading behind an open connection leaves a ping
// unanswered: the link is ended and takes the reconnect road.
TEST_F(IndexerEndpointTest, AStalledIndexerIsNoticedByItsMissingPong) {
  owner_.game_started = true;
  StandInScript script;
  script.stall_after_open_ms = 300;
  IndexerStandIn stand_in(script);
  IndexerEndpointOptions options = Options(100ms);
  options.ping_interval = 200ms;
  options.pong_wait = 500ms;
  IndexerExchangeEndpoint endpoint(owner_, options);
  const zeb_test::RuntimeLogDelta log;
  Connect(endpoint, stand_in);
  ASSERT_TRUE(WaitUntil([&] { return stand_in.Stalls() >= 1; }, 10s));
  // At least one, not exactly one: the reconnected link meets the same script and can stall again.
  ASSERT_TRUE(WaitUntil([&] { return log.Of("Indexer: no pong from the indexer within 500 ms") >= 1; }, 20s));
  EXPECT_TRUE(WaitUntil([&] { return log.Of("Indexer: connection indexer close: ") >= 1; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return stand_in.OpenTokens().size() >= 2; }, 20s));  // reconnected
}

TEST_F(IndexerEndpointTest, RefusedTokenFailsTheLinkAndEachAttemptFetchesAnotherToken) {
  owner_.game_started = true;
  // The token service hands out kLinkToken, which does not match, so the connection is refused at
  // each try and the link does not open.
  IndexerStandIn stand_in(ExpectingToken("another-token"));
  IndexerExchangeEndpoint endpoint(owner_, Options(10ms));
  const zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(endpoint.InitializeIndexerEndpoint(Params(stand_in.Url(), tokens_.Url())));
  ASSERT_TRUE(endpoint.Start());
  ASSERT_TRUE(WaitUntil([&] { return stand_in.RefusedTokens().size() >= 2; }));
  // The fail line is written on the link's thread after the refusal.
  ASSERT_TRUE(WaitUntil([&] { return log.Of("Indexer: websocket failed!!: Fail Info, connection state:") >= 2; }));
  endpoint.Stop();
  EXPECT_EQ(stand_in.RefusedTokens()[0], kEscapedLinkToken);
  EXPECT_TRUE(stand_in.OpenTokens().empty());
  EXPECT_GE(log.Of("Indexer: websocket failed!!: Fail Info, connection state:"), 2u);
  EXPECT_TRUE(owner_.cancelled().empty());  // a failure leaves the heartbeat queued
}

TEST_F(IndexerEndpointTest, FourDownsWithoutAGameEndTheProcessWithZero) {
  IndexerStandIn refusing(ExpectingToken("another"));
  IndexerExchangeEndpoint endpoint(owner_, Options(5ms));
  const zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(endpoint.InitializeIndexerEndpoint(Params(refusing.Url(), tokens_.Url())));
  ASSERT_TRUE(endpoint.Start());
  ASSERT_TRUE(WaitUntil([&] { return exits_ == 1; }));
  EXPECT_EQ(exit_code_, 0);
  // The first connect is refused and the count goes to 1, then a retry follows; the same happens
  // at 2 and 3. The fourth refusal raises it to 4 and ends the process instead of connecting. That
  // gives four reconnection lines, three URLs and four refused tokens.
  EXPECT_EQ(endpoint.ReconnectCount(), 4);
  EXPECT_EQ(log.Of("Indexer: Long time disconnection,Proactively exiting zeb;"), 1u);
  EXPECT_EQ(log.Of("Indexer: websocket Reconnection"), 4u);
  EXPECT_EQ(log.Of("Indexer: reconnection url = "), 3u);  // the fourth attempt ends instead
  // The replaced exit function returns, unlike a real exit, so the link has to stop by itself. Ten
  // times the 5 ms reconnect wait leaves room for a second exit or a fifth connect to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(refusing.RefusedTokens().size(), 4u);  // the first connect and three reconnects
}

TEST_F(IndexerEndpointTest, WithAGameTheLinkKeepsReconnecting) {
  owner_.game_started = true;
  IndexerStandIn refusing(ExpectingToken("another"));
  IndexerExchangeEndpoint endpoint(owner_, Options(5ms));
  ASSERT_TRUE(endpoint.InitializeIndexerEndpoint(Params(refusing.Url(), tokens_.Url())));
  ASSERT_TRUE(endpoint.Start());
  // Seven is well past the four at which a link without a game gives up.
  ASSERT_TRUE(WaitUntil([&] { return endpoint.ReconnectCount() >= 7; }));
  EXPECT_EQ(exits_, 0);
}

// The send queue holds 80 frames; the next is refused until the send thread
// has taken one.
TEST_F(IndexerEndpointTest, TheSendQueueHoldsEightyFrames) {
  SendRounds rounds;
  IndexerEndpointOptions options = Options();
  options.send_round_wait = rounds.Wait();
  IndexerStandIn stand_in;
  IndexerExchangeEndpoint endpoint(owner_, options);
  Connect(endpoint, stand_in);
  // Frames queued before this point could be taken by the unpaced first round. That would free a
  // place, and the 81st frame would be accepted.
  ASSERT_TRUE(WaitUntil([&] { return rounds.Parked(); }));
  for (int i = 0; i < 80; ++i) EXPECT_TRUE(endpoint.SendMessage(TaggedFrame(std::to_string(i)))) << i;
  EXPECT_FALSE(endpoint.SendMessage(TaggedFrame("refused")));
  rounds.Release(1);
  ASSERT_TRUE(WaitUntil([&] { return TagsAt(stand_in).size() == 1; }));
  EXPECT_TRUE(endpoint.SendMessage(TaggedFrame("after one left")));
  rounds.Release(81);
  ASSERT_TRUE(WaitUntil([&] { return TagsAt(stand_in).size() == 81; }));
  const std::vector<std::string> tags = TagsAt(stand_in);
  EXPECT_EQ(tags.front(), "0");
  EXPECT_EQ(tags.back(), "after one left");
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "refused"), 0);
}

// Frames queued while the link was up and taken while it is down are
// dropped: the indexer that comes back never gets them.
TEST_F(IndexerEndpointTest, FramesTakenWhileTheLinkIsDownAreNotSentLater) {
  owner_.game_started = true;  // the link keeps trying
  SendRounds rounds;
  IndexerEndpointOptions options = Options(20ms);
  options.send_round_wait = rounds.Wait();
  auto first = std::make_unique<IndexerStandIn>();
  const int port = first->port();
  IndexerExchangeEndpoint endpoint(owner_, options);
  Connect(endpoint, *first);
  ASSERT_TRUE(WaitUntil([&] { return rounds.Parked(); }));
  ASSERT_TRUE(endpoint.SendMessage(TaggedFrame("queued-1")));
  ASSERT_TRUE(endpoint.SendMessage(TaggedFrame("queued-2")));
  first.reset();  // the indexer goes away with both frames still queued
  ASSERT_TRUE(WaitUntil([&] { return !endpoint.IsConnected(); }));
  const int before = rounds.Waits();
  rounds.Release(2);
  // Both rounds must be over before a server is back on the port. If a frame were still queued at
  // the reconnect, it would be sent and the test would fail for the wrong reason.
  ASSERT_TRUE(WaitUntil([&] { return rounds.Waits() == before + 2; }));
  IndexerStandIn again(OnPort(port));
  ASSERT_TRUE(WaitUntil([&] { return endpoint.IsConnected(); }, 10s));
  ASSERT_TRUE(endpoint.SendMessage(TaggedFrame("after the return")));
  rounds.Release(1);
  ASSERT_TRUE(WaitUntil([&] { return !TagsAt(again).empty(); }));
  // The whole list is compared, so a queued frame that survived the outage would show up as an
  // extra tag.
  EXPECT_EQ(TagsAt(again), std::vector<std::string>{"after the return"});
}

// No peer runs in this test: a child of the dying process would keep the
// death test's pipe open.
TEST(IndexerEndpointExitTest, TheDefaultExitEndsTheProcessWithZero) {
  // This style starts the test program afresh for the child, which is needed where other threads
  // may be running: a plain fork copies only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No exit function is set and no game is started, so repeated failures to connect must end the
  // child with 0. If they do not, the 20 s sleep runs out and the child leaves with 3, which fails
  // the check.
  EXPECT_EXIT(
      {
        TestOwner owner;
        IndexerEndpointOptions options;
        options.reconnect_wait = 5ms;
        IndexerExchangeEndpoint endpoint(owner, options);
        endpoint.InitializeIndexerEndpoint(
            Params(ClosedUrl(), "http://127.0.0.1:" + std::to_string(zeb_test::ReservedLoopbackPort()) + "/refresh"));
        endpoint.Start();
        std::this_thread::sleep_for(20s);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(IndexerEndpointTest, NoLogLineOrOutputShowsATokenOrSecret) {
  pb::StartAppStream start;
  start.set_sid(9);
  start.mutable_start_app_spec()->set_oss_cdn_url("https://cdn.example/pkg.zip?sig=URL-s3cr3t-sig");
  start.mutable_archive_spec()->mutable_downloadspec()->set_zippass("zip-s3cr3t");
  start.mutable_archive_spec()->mutable_uploadspec()->mutable_ossspec()->set_secretaccesskey("oss-s3cr3t");
  std::string start_body = start.SerializeAsString();
  // An unknown field is kept by the parser and could appear when the message is printed. The tag
  // is 127 * 8 + 2 = 1018, or 0x3FA, written as the varint bytes FA 07; 0F is the length.
  start_body += std::string("\xfa\x07\x0f", 3) + "unknown-s3cr3t!";  // field 127, 15 bytes
  // Built with Frame because the body now holds bytes that no message object would serialize; the
  // length must include them.
  const std::string start_frame = Frame(kFlag, static_cast<std::uint32_t>(14 + start_body.size()), 2, 0, 0,
                                        start_body);
  pb::StopAppStream stop;
  stop.mutable_archive_upload_spec()->mutable_uploadspec()->set_archivetoken("archive-s3cr3t");
  // Each open brings a start, a stop and a token request, then a close. One run thus passes
  // through message logging, the reply with the play token and the reconnect line with its URL.
  IndexerStandIn stand_in(ClosingOnOpen(4002, {start_frame, IndexerFrame(0, 1, stop), Frame(kFlag, 14, 2, 0, 4, "")},
                                        StandInCert::kSignedByCa));
  // Capture begins before the endpoint exists and ends after its scope closes, so output from its
  // threads and its destructor is included.
  StreamCapture out(1);
  {
    IndexerExchangeEndpoint endpoint(owner_, Options(10ms));
    owner_.game_started = true;
    ASSERT_TRUE(endpoint.InitializeIndexerEndpoint(Params(stand_in.Url("wss"), tokens_.Url())));
    ASSERT_TRUE(endpoint.Start());
    // The second open shows that the reconnect has taken place, and the second stop that the
    // second round of frames was dispatched.
    ASSERT_TRUE(WaitUntil([&] { return stand_in.OpenTokens().size() >= 2 && owner_.stops().size() >= 2; }));
    endpoint.Stop();
  }
  const std::string output = out.Finish();
  const std::string log = zeb_test::RuntimeLogNow();
  // These lines prove that the log holds the messages in question. Without them an empty log would
  // pass the search for secrets.
  ASSERT_NE(log.find("recv start game msg"), std::string::npos);
  ASSERT_NE(log.find("Indexer: reconnection url = "), std::string::npos);
  EXPECT_NE(log.find("https://cdn.example/pkg.zip?***"), std::string::npos);
  // The masking applies to the log text alone; the owner still gets the full URL, signature
  // included.
  EXPECT_EQ(owner_.starts()[0].start_app_spec().oss_cdn_url(), "https://cdn.example/pkg.zip?sig=URL-s3cr3t-sig");
  for (const std::string& text : {log, output}) {
    const std::size_t leak = text.find("s3cr3t");
    // On a hit the message shows up to 300 characters, beginning 200 before it: a hit at 500
    // prints from 300, one at 50 from the start. The text is built only on failure, so substr is
    // not called with a position derived from npos.
    EXPECT_EQ(leak, std::string::npos) << text.substr(leak < 200 ? 0 : leak - 200, 300);
    // The key id lacks the shared marker and needs a search of its own.
    EXPECT_EQ(text.find("idx-key-id"), std::string::npos);
  }
}

}  // namespace
