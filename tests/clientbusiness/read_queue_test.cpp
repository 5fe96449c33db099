// The read queue of a context holds a bounded amount of unread input per
// link and in all: a link that sends faster than its frames are read is told
// to be closed, the other links go on, and the link is taken again once its
// queued frames have been read.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ClientBusinessHandler/ClientContext.h"
#include "protocol/ProtoPacker.h"
#include "sdk_zeb.pb.h"
#include "session_fixture.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace zg = Zephorama::GAMESERVER;

namespace {

// Holds the read thread in its first reply until released.
class GateTransport : public zg::IClientTransport {
 public:
  bool Send(const std::string&) override {
    std::unique_lock<std::mutex> guard(lock_);
    ++sent_;
    entered_.notify_all();
    open_.wait(guard, [this] { return released_; });
    return true;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> guard(lock_);
    return entered_.wait_for(guard, std::chrono::seconds(10), [this] { return sent_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    open_.notify_all();
  }
  std::size_t Sent() {
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
  }

 private:
  std::mutex lock_;
  std::condition_variable entered_;
  std::condition_variable open_;
  bool released_ = false;
  std::size_t sent_ = 0;
};

// A ping of `size` bytes in all, answered by a pong.
std::string Ping(std::size_t size) {
  Q9::PROTOCOLS::SendTime ping;
  ping.set_type(Q9::PROTOCOLS::SendTime::PING);
  std::string frame;
  zg::ProtoPacker::Instance().Pack({3, 0, 3}, &ping, frame);
  const std::size_t pad = size > frame.size() ? size - frame.size() : 0;
  // Unknown fields after the message are skipped by the parser: a field
  // number 15 of length-delimited type.
  if (pad >= 4) {
    const std::size_t body = pad - 4;
    frame += static_cast<char>((15 << 3) | 2);
    frame += static_cast<char>(0x80 | (body & 0x7F));
    frame += static_cast<char>(0x80 | ((body >> 7) & 0x7F));
    frame += static_cast<char>((body >> 14) & 0x7F);
    frame += std::string(body, 'p');
  }
  return frame;
}

class ReadQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    zg::ProtoPacker::Instance().SetProjFlag(0x5a45);
    session_.handler->SetTransport(zg::TransportMode::kDataChannel, gate_);
    context_ = session_.handler->Contexts().NewClientContext();
    // The read thread answers the first ping and waits in the transport.
    const std::string first = Ping(0);
    ASSERT_EQ(context_->PushReceived(first.data(), first.size()), first.size());
    ASSERT_TRUE(gate_->WaitEntered());
  }
  void TearDown() override {
    gate_->Release();
    // The context's threads call the handler: they end before it goes.
    if (context_) context_->JoinThreads();
  }

  // Pushes frames from `link` until the queue refuses one: how many it took.
  std::size_t FillLink(std::int64_t link, const std::string& frame) {
    for (std::size_t taken = 0; taken < 100000; ++taken) {
      const zg::ReadQueueResult result = context_->PushFromLink(link, frame.data(), frame.size());
      if (result != zg::ReadQueueResult::kQueued) {
        EXPECT_EQ(result, zg::ReadQueueResult::kOverrun);
        return taken;
      }
    }
    return 0;
  }

  zeb_session_test::Session session_;
  std::shared_ptr<GateTransport> gate_ = std::make_shared<GateTransport>();
  std::shared_ptr<zg::ClientContext> context_;
};

TEST_F(ReadQueue, ALinkIsBoundedInFramesAndInBytesAndTakenAgainOnceRead) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  const zeb_test::RuntimeLogDelta log;
  const std::size_t big = zg::ClientContext::kLinkReadBound.bytes / 32;
  struct Case {
    std::int64_t link;
    std::size_t frame_size;
    std::size_t taken;
  } cases[] = {
      {1, 20, zg::ClientContext::kLinkReadBound.frames},
      {2, big, 32},
  };
  // The links are open and their players hear over the data channel, so
  // that every pong passes the gate.
  Q9::PROTOCOLS::ChannelSelect data_channel;
  data_channel.set_channel_type(Q9::PROTOCOLS::ChannelSelect::DATA_CHANNEL);
  for (const std::int64_t link : {1, 2, 3}) {
    session_.handler->OnWsOpen(link);
    session_.handler->SelectChannel(link, data_channel);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string frame = Ping(c.frame_size);
    ASSERT_EQ(frame.size(), c.frame_size);
    EXPECT_EQ(FillLink(c.link, frame), c.taken);
    // Still over its bound: refused without another line.
    EXPECT_EQ(context_->PushFromLink(c.link, frame.data(), frame.size()), zg::ReadQueueResult::kRefused);
  }
  // Another link is still taken, and one overrun line names the figures.
  const std::string small = Ping(20);
  EXPECT_EQ(context_->PushFromLink(3, small.data(), small.size()), zg::ReadQueueResult::kQueued);
  EXPECT_EQ(log.Of("read queue overrun by websocket session 1: 512 frames (10240 bytes) of it unread"), 1u);

  gate_->Release();
  const std::size_t answers = 1 + cases[0].taken + cases[1].taken + 1;
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return gate_->Sent() == answers; }, std::chrono::seconds(20)));
  EXPECT_EQ(context_->PushFromLink(1, small.data(), small.size()), zg::ReadQueueResult::kQueued);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return gate_->Sent() == answers + 1; }));
  // Thousands of backlogged frames were read with a few paced lines.
  EXPECT_LE(log.Of("Blocking on read!!!"), 3u);
  EXPECT_LE(log.Of("Read Blocking on 0  -  3"), 3u);
}

TEST_F(ReadQueue, AllLinksTogetherAreBoundedToo) {
  const std::string frame = Ping(20);
  const std::size_t links = zg::ClientContext::kReadBound.frames / zg::ClientContext::kLinkReadBound.frames;
  for (std::size_t link = 1; link <= links; ++link) {
    EXPECT_EQ(FillLink(static_cast<std::int64_t>(link), frame), zg::ClientContext::kLinkReadBound.frames);
  }
  EXPECT_EQ(context_->PushFromLink(99, frame.data(), frame.size()), zg::ReadQueueResult::kOverrun);
  // The data channel's frames are dropped while the queue is full; the
  // agent's own order still gets in.
  EXPECT_EQ(context_->PushReceived(frame.data(), frame.size()), 0u);
  EXPECT_EQ(context_->PushReceived(frame.data(), frame.size(), zg::FrameOrigin::kAgentOrder), frame.size());
}

}  // namespace
