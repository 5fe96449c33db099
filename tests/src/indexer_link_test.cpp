// The core's start-up against a real websocket peer on loopback standing in
// for the indexer: the first heartbeat reaches it, and a start order it
// sends becomes the manager's start frame {4, 23, 3} at the session handler.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

#include "GSM_GS.pb.h"
#include "zeb_indexer.pb.h"
#include "GameProxy/GameProxyCallbacks.h"
#include "net/websocket_server.h"
#include "protocol/ProtoPacker.h"
#include "protocol/transLayerHeader.h"
#include "support/reserved_port.h"
#include "tests/src/core_fixture.h"
#include "tests/src/recording_fakes.h"

namespace {

using namespace core_test;
using namespace std::chrono_literals;

// The indexer's side of the link: a local websocket server on a reserved
// port that takes every connection and keeps every frame it receives.
class IndexerPeer {
 public:
  bool Start() {
    zg::ws_server_callbacks callbacks;
    callbacks.on_validate = [](std::int64_t, const std::string&) { return true; };
    callbacks.on_message = [this](std::int64_t, const std::string& payload) {
      std::lock_guard<std::mutex> guard(lock_);
      frames_.push_back(payload);
    };
    callbacks.on_open = [this](std::int64_t) { opened = true; };
    return server().set_callbacks(port, callbacks) && server().start();
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
  }
  static zg::websocket_server& server() { return zg::websocket_server::instance(); }

  const std::uint16_t port = zeb_test::ReservedLoopbackPort();
  std::atomic<bool> opened{false};

 private:
  std::mutex lock_;
  std::vector<std::string> frames_;
};

// Bytes 10, 11 and 12-13 of the transport header.
std::tuple<int, int, int> Ids(const std::string& frame) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
  return {bytes[10], bytes[11], bytes[12] | (bytes[13] << 8)};
}

TEST(CoreIndexerLink, HeartbeatReachesThePeerAndAStartOrderReachesTheSessions) {
  IndexerPeer indexer;
  ASSERT_TRUE(indexer.Start());
  auto& peer = IndexerPeer::server();

  Fakes fakes;
  {
    zg::GameServer server(fakes.Options(zg::SystemClock::instance()));
    zg::GSInitParam param = IdleParam(indexer.port);
    std::int32_t code = 0;
    ASSERT_TRUE(server.InitializeGS(&param, &code));
    zg::GameStartupParam startup;
    ASSERT_TRUE(server.Startup(&startup, &code));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return indexer.opened.load(); }));

    ASSERT_TRUE(zeb_test::WaitUntil([&] { return !indexer.Frames().empty(); }));
    const std::string heartbeat_frame = indexer.Frames().front();
    EXPECT_EQ(Ids(heartbeat_frame), std::make_tuple(2, 1, 0));
    Q9::PROTOCOLS::HeartBeat_ZEB2IDX heartbeat;
    ASSERT_TRUE(heartbeat.ParseFromString(heartbeat_frame.substr(14)));
    EXPECT_EQ(heartbeat.container_id(), 17);
    EXPECT_EQ(heartbeat.start_ts(), server.GetInitParam().start_time);

    Q9::PROTOCOLS::StartAppStream order;
    order.set_sid(4242);
    order.mutable_start_app_spec()->set_app_id(7);
    zg::transLayerId start_id;
    start_id.linkSide = 2;  // indexer link, session major, start minor
    std::string frame;
    zg::ProtoPacker::Instance().Pack(start_id, &order, frame);
    ASSERT_TRUE(peer.send(0, frame, true));
    ASSERT_TRUE(fakes.journal.WaitFor("handler.CreateClientContext"));
    std::string context_frame;
    fakes.handler->Keep([&] { context_frame = fakes.handler->context_frames.front(); });
    EXPECT_EQ(Ids(context_frame), std::make_tuple(4, 23, 3));
    NUX::PROTOCOLS::GSMStartGame start;
    ASSERT_TRUE(start.ParseFromString(context_frame.substr(14)));
    EXPECT_EQ(start.cid(), 4242);
    EXPECT_EQ(start.game_id(), 7);
    EXPECT_EQ(server.StoredStartOrder().sid(), 4242);

    // Heartbeats by state: sent while started, not once quitting.
    auto heartbeats = [&] {
      int count = 0;
      for (const std::string& f : indexer.Frames()) count += Ids(f) == std::make_tuple(2, 1, 0) ? 1 : 0;
      return count;
    };
    const int before = heartbeats();
    server.DispatchEvent(OwnEvent(zg::kEventIndexerHeartbeat));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return heartbeats() == before + 1; }));
    server.ForceQuit(600000);
    server.DispatchEvent(OwnEvent(zg::kEventIndexerHeartbeat));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(heartbeats(), before + 1);
  }
  peer.stop();
  EXPECT_EQ(fakes.ExitCount(), 0);
}

// A frame's body as an event to the indexer.
Q9::PROTOCOLS::Event_ZEB2IDX EventOf(const std::string& frame) {
  Q9::PROTOCOLS::Event_ZEB2IDX event;
  EXPECT_TRUE(event.ParseFromString(frame.substr(14)));
  return event;
}

// The session's end for lack of input and the game's own end reach the
// indexer as event frames {2, 1, 1} carrying the container.
TEST(CoreIndexerLink, SessionEndsAndGameEndsReachTheIndexerAsEvents) {
  IndexerPeer indexer;
  ASSERT_TRUE(indexer.Start());
  auto& peer = IndexerPeer::server();
  const auto events = [&] {
    std::vector<Q9::PROTOCOLS::Event_ZEB2IDX> found;
    for (const std::string& f : indexer.Frames()) {
      if (Ids(f) == std::make_tuple(2, 1, 1)) found.push_back(EventOf(f));
    }
    return found;
  };

  Fakes fakes;
  {
    zg::GameServer server(fakes.Options(zg::SystemClock::instance()));
    zg::GSInitParam param = IdleParam(indexer.port);
    std::int32_t code = 0;
    ASSERT_TRUE(server.InitializeGS(&param, &code));
    zg::GameStartupParam startup;
    ASSERT_TRUE(server.Startup(&startup, &code));
    // The first heartbeat shows that the link is up on the agent's side too.
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return indexer.opened.load() && !indexer.Frames().empty(); }, 10s));

    EXPECT_TRUE(server.ReportSessionQuit(2));
    EXPECT_TRUE(server.ReportSessionQuit(1));  // no other reason is known: only the container goes
    zg::GameProxyCallbacks table;
    server.RegisterProxyCallbacks(table);
    for (const bool crash : {false, true}) {
      Q9::PROTOCOLS::Event_ZEB2IDX end;  // as the proxy builds it, but for the container
      end.set_msg(crash ? "Game process crashes" : "Normal exit of the game");
      end.set_error_code(crash ? 116031 : 116032);
      end.set_quit_reason(crash ? Q9::PROTOCOLS::GAME_CRASH : Q9::PROTOCOLS::GAME_INNER_QUITE);
      table.game_state_event(end);
    }
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return events().size() == 4; }, 10s));
    const auto sent = events();
    EXPECT_EQ(sent[0].msg(), "Exit without action for a long time");
    EXPECT_EQ(sent[0].error_code(), 116030);
    EXPECT_EQ(sent[0].quit_reason(), Q9::PROTOCOLS::NO_INPUT_TIMEOUT);
    EXPECT_EQ(static_cast<int>(sent[0].quit_reason()), 2002);
    EXPECT_FALSE(sent[1].has_msg() || sent[1].has_error_code() || sent[1].has_quit_reason());
    EXPECT_EQ(sent[2].msg(), "Normal exit of the game");
    EXPECT_EQ(sent[2].error_code(), 116032);
    EXPECT_EQ(sent[2].quit_reason(), Q9::PROTOCOLS::GAME_INNER_QUITE);
    EXPECT_EQ(sent[3].msg(), "Game process crashes");
    EXPECT_EQ(sent[3].error_code(), 116031);
    EXPECT_EQ(sent[3].quit_reason(), Q9::PROTOCOLS::GAME_CRASH);
    for (const auto& event : sent) EXPECT_EQ(event.container_id(), 17);
  }
  peer.stop();
}

}  // namespace
