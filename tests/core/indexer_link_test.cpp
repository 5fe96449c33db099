// The core's start-up against a real websocket peer on loopback standing in
// for the indexer: the first heartbeat reaches it, and a start order it
// sends becomes the manager's start frame {4, 23, 3} at the session handler.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

#include "GSM_GS.pb.h"
#include "net/websocket_server.h"
#include "protocol/ProtoPacker.h"
#include "protocol/transLayerHeader.h"
#include "tests/core/core_fixture.h"
#include "tests/core/recording_fakes.h"

namespace {

using namespace core_test;
using namespace std::chrono_literals;

// Binding to port 0 makes the system pick an unused loopback port, which is read back from the
// acceptor. The acceptor closes on return, so the peer can then bind the same number.
std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// The peer's message callback appends to frames under lock while the test polls. Copy returns a
// snapshot, so checks run without holding the lock.
struct PeerFrames {
  std::mutex lock;
  std::vector<std::string> frames;
  std::vector<std::string> Copy() {
    std::lock_guard<std::mutex> guard(lock);
    return frames;
  }
};

// Bytes 10, 11 and 12-13 of the transport header.
std::tuple<int, int, int> Ids(const std::string& frame) {
  // Unsigned bytes keep values above 127 from turning negative. The last id is little-endian:
  // bytes 3 and 0 give 3 | (0 << 8) = 3. The frame must hold at least 14 bytes, as nothing here
  // checks its length.
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
  return {bytes[10], bytes[11], bytes[12] | (bytes[13] << 8)};
}

TEST(CoreIndexerLink, HeartbeatReachesThePeerAndAStartOrderReachesTheSessions) {
  auto& peer = zg::websocket_server::instance();
  const std::uint16_t port = FreePort();
  PeerFrames received;
  zg::ws_server_callbacks callbacks;
  callbacks.on_validate = [](std::int64_t, const std::string&) { return true; };
  callbacks.on_message = [&](std::int64_t, const std::string& payload) {
    std::lock_guard<std::mutex> guard(received.lock);
    received.frames.push_back(payload);
  };
  // Atomic because the callback sets it while WaitUntil polls it.
  std::atomic<bool> opened{false};
  callbacks.on_open = [&](std::int64_t) { opened = true; };
  // The peer gets its callbacks and starts listening before the game server exists, so the first
  // connection and heartbeat are not missed.
  ASSERT_TRUE(peer.set_callbacks(port, callbacks));
  ASSERT_TRUE(peer.start());

  Fakes fakes;
  {
    // The inner scope destroys the server before the peer stops and the exit count is read. The
    // fakes are declared outside it and so outlive the server that uses them.
    zg::GameServer server(fakes.Options(zg::SystemClock::instance()));
    zg::GSInitParam param = IdleParam(port);
    std::int32_t code = 0;
    ASSERT_TRUE(server.InitializeGS(&param, &code));
    zg::GameStartupParam startup;
    ASSERT_TRUE(server.Startup(&startup, &code));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return opened.load(); }, 10s));

    ASSERT_TRUE(zeb_test::WaitUntil([&] { return !received.Copy().empty(); }, 10s));
    const std::string heartbeat_frame = received.Copy().front();
    EXPECT_EQ(Ids(heartbeat_frame), std::make_tuple(2, 1, 0));
    Q9::PROTOCOLS::HeartBeat_ZEB2IDX heartbeat;
    // The protobuf body starts right after the 14-byte transport header.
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
    // Waiting for the journal entry comes first because front() needs at least one stored context
    // frame.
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
      for (const std::string& f : received.Copy()) count += Ids(f) == std::make_tuple(2, 1, 0) ? 1 : 0;
      return count;
    };
    // Start-up may already have delivered several heartbeats, so the checks compare against this
    // count instead of a fixed number.
    const int before = heartbeats();
    server.DispatchEvent(OwnEvent(zg::kEventIndexerHeartbeat));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return heartbeats() == before + 1; }, 10s));
    server.ForceQuit(600000);
    server.DispatchEvent(OwnEvent(zg::kEventIndexerHeartbeat));
    // An absent frame cannot be waited for, so a fixed pause gives an unwanted heartbeat time to
    // arrive before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(heartbeats(), before + 1);
  }
  peer.stop();
  EXPECT_EQ(fakes.ExitCount(), 0);
}

}  // namespace
