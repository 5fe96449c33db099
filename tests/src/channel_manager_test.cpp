// The video stream channel manager against a recording owner: channel
// indices, the requests towards the proxy, deferred release, the key-frame
// throttle on a manual clock, and the process table of in-process capture.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "common/NamedChannelTable.h"
#include "src/CVideoStreamChannelMgr.h"
#include "support/runtime_log_capture.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace nux = NUX::PROTOCOLS;
using namespace std::chrono_literals;

// Drives a channel manager through its public calls and checks what it passes to a recording
// owner. The manager hands out channel indices, remembers each open channel's settings, status and
// pause flag, and turns changes into requests. Proxy capture sends them with reply_to 0, while
// in-process capture addresses processes that have a value in a name table. That table is shared
// by the whole process, so the fixture empties it around each test. Key-frame timing follows a
// manual clock; the wait for registrations takes real time.
constexpr std::int32_t kProxyCapture = 3;
constexpr std::int32_t kInProcessCapture = 1;

struct SentRequest {
  // Held by value, so a test can inspect a request long after the call that delivered it has
  // returned.
  nux::SetVideoStreamChannel request;
  std::uint32_t reply_to = 0;
};

class RecordingOwner : public zg::IVideoStreamChannelOwner {
 public:
  std::int32_t SetVideoStreamChannel(const nux::SetVideoStreamChannel& request, std::uint32_t reply_to,
                                     const std::string&) override {
    // Recorded before the answer is looked up, so a request that is then refused still counts in
    // `sent`.
    sent.push_back({request, reply_to});
    const auto answer = answers.find(reply_to);
    return answer == answers.end() ? 0 : answer->second;
  }
  void RequireIFrame(std::uint32_t channel) override { iframes.push_back(channel); }

  std::vector<SentRequest> sent;
  std::vector<std::uint32_t> iframes;
  // Return codes keyed by reply_to. A target without an entry answers 0, which the manager takes
  // as success; a test sets -1 to make one process refuse.
  std::map<std::uint32_t, std::int32_t> answers;
};

// Tests vary only the width, which is enough to tell one configuration from another in the
// recorded requests.
nux::MediaSettings Settings(std::uint32_t width) {
  nux::MediaSettings settings;
  settings.set_image_width(width);
  settings.set_video_fps(30);
  return settings;
}

class ChannelManagerTest : public ::testing::Test {
 protected:
  // The table is a process-wide instance. A name left by an earlier test would give in-process
  // capture somebody to announce to and change the expected requests.
  void SetUp() override { zg::NamedChannelTable::Instance().Clear(); }
  void TearDown() override { zg::NamedChannelTable::Instance().Clear(); }

  // The slot starts at 0, which asks for a new index. It stays 0 when no index is free, so a
  // return of 0 means that no channel was opened.
  std::uint32_t Add(std::int32_t capture_mode = kProxyCapture, bool paused = false) {
    std::uint32_t slot = 0;
    std::string log_text;
    manager_.AddChannel(Settings(1280), slot, capture_mode, log_text, paused);
    return slot;
  }

  RecordingOwner owner_;
  zg::ManualClock clock_;
  // Declared after the owner and the clock because it is built from both; members are destroyed in
  // reverse, so the manager goes first. The 1 ms is the poll step of the wait for registered
  // processes.
  zg::CVideoStreamChannelMgr manager_{owner_, clock_, 1ms};
};

TEST_F(ChannelManagerTest, KeyFrameIntervalUpToTenSecondsIsAccepted) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  EXPECT_TRUE(manager_.Initialize(0));
  EXPECT_TRUE(manager_.Initialize(10000));
  // The upper bound is inclusive: 10000 passes, 10001 is refused and leaves exactly one log line.
  EXPECT_FALSE(manager_.Initialize(10001));
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("IFrameRequireIntervalMs invalid: 10001").size(), 1u);
}

TEST_F(ChannelManagerTest, NewChannelIsCreatedAndLaterSettingsReconfigureIt) {
  std::uint32_t slot = 0;
  std::string log_text;
  manager_.AddChannel(Settings(1280), slot, kProxyCapture, log_text, true);
  ASSERT_EQ(slot, 1u);
  ASSERT_EQ(owner_.sent.size(), 1u);
  // This refers to an element of `sent`. The next AddChannel appends to that vector and may move
  // its elements, so `created` must not be read after it.
  const nux::SetVideoStreamChannel& created = owner_.sent[0].request;
  EXPECT_EQ(created.stream_idx(), 1u);
  EXPECT_EQ(created.inc_ref_num(), 1u);
  EXPECT_TRUE(created.is_pause());
  EXPECT_EQ(created.v_stream_cfg().image_width(), 1280u);
  EXPECT_EQ(owner_.sent[0].reply_to, 0u);

  // The slot now holds 1, so the same call reconfigures the open channel. The request carries
  // neither a reference count nor a pause flag, yet the stored flag still changes from true to
  // false.
  manager_.AddChannel(Settings(1920), slot, kProxyCapture, log_text, false);
  ASSERT_EQ(owner_.sent.size(), 2u);
  EXPECT_FALSE(owner_.sent[1].request.has_inc_ref_num());
  EXPECT_FALSE(owner_.sent[1].request.has_is_pause());
  const auto channel = manager_.FindChannel(1);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->settings.image_width(), 1920u);
  // The status stays -1 until a successful result arrives through OnSetChannelResult.
  EXPECT_EQ(channel->status, -1);
  EXPECT_FALSE(channel->paused);
}

TEST_F(ChannelManagerTest, IndicesWrapAfterNinetyEightAndSkipLiveChannels) {
  for (std::uint32_t expected = 1; expected <= 98; ++expected) ASSERT_EQ(Add(), expected);
  // Every index is live: no channel, no request.
  const std::size_t sent = owner_.sent.size();
  EXPECT_EQ(Add(), 0u);
  EXPECT_EQ(owner_.sent.size(), sent);

  // Freeing 2 while 1 is live shows the search stepping over a used index after the wrap. The null
  // pointer is allowed when the caller does not want to know about deferral.
  manager_.RemoveChannel(2, kProxyCapture, nullptr);
  EXPECT_EQ(Add(), 2u);  // 1 is still live
  manager_.RemoveChannel(1, kProxyCapture, nullptr);
  EXPECT_EQ(Add(), 1u);  // the counter went round once more
}

TEST_F(ChannelManagerTest, AfterNinetyEightAllocationsTheFreeIndexOneIsReused) {
  // Each channel is released before the next is added, so no index is in use when the ninety-ninth
  // allocation is made.
  for (int i = 0; i < 98; ++i) manager_.RemoveChannel(Add(), kProxyCapture, nullptr);
  EXPECT_EQ(Add(), 1u);
}

TEST_F(ChannelManagerTest, KeyFrameRequestsAreThrottledPerChannel) {
  ASSERT_TRUE(manager_.Initialize(1000));
  const std::uint32_t first = Add();
  const std::uint32_t second = Add();
  // Times from here: the first channel asks at 0, 10, 1000 and 1001 ms and gets through at 0 and
  // 1001. A request passes only when more than the interval has gone by since the last one sent,
  // and dropped requests do not restart it.
  manager_.RequireIFrame(first);
  clock_.Advance(10ms);
  manager_.RequireIFrame(first);   // too soon
  manager_.RequireIFrame(second);  // its own interval
  clock_.Advance(990ms);
  manager_.RequireIFrame(first);  // exactly the interval: still dropped
  clock_.Advance(1ms);
  manager_.RequireIFrame(first);
  EXPECT_EQ(owner_.iframes, (std::vector<std::uint32_t>{first, second, first}));
}

TEST_F(ChannelManagerTest, UnknownIndicesSendNothing) {
  manager_.RequireIFrame(5);
  manager_.SetChannelPause(5, true);
  bool deferred = false;
  manager_.RemoveChannel(5, kProxyCapture, &deferred);
  EXPECT_TRUE(owner_.sent.empty());
  EXPECT_TRUE(owner_.iframes.empty());
  EXPECT_FALSE(deferred);
}

TEST_F(ChannelManagerTest, PauseResumeAndReleaseGoToTheProxy) {
  const std::uint32_t index = Add();
  manager_.SetChannelPause(index, true);
  manager_.SetChannelPause(index, false);
  manager_.RemoveChannel(index, kProxyCapture, nullptr);
  // In order: the creation, the pause, the resume and the release.
  ASSERT_EQ(owner_.sent.size(), 4u);
  EXPECT_TRUE(owner_.sent[1].request.is_pause());
  EXPECT_FALSE(owner_.sent[2].request.is_pause());
  // False is also what an unset field reads as, so presence must be checked to prove that the
  // resume was really sent.
  EXPECT_TRUE(owner_.sent[2].request.has_is_pause());
  EXPECT_EQ(owner_.sent[3].request.dec_ref_num(), 1u);
  EXPECT_EQ(owner_.sent[3].request.stream_idx(), index);
  EXPECT_FALSE(manager_.FindChannel(index));
}

// What a replacing channel takes over: only an open channel that is not
// paused streams.
TEST_F(ChannelManagerTest, AChannelStreamsWhileOpenAndNotPaused) {
  EXPECT_FALSE(manager_.IsStreaming(1));
  const std::uint32_t paused = Add(kProxyCapture, true);
  EXPECT_FALSE(manager_.IsStreaming(paused));
  manager_.SetChannelPause(paused, false);
  EXPECT_TRUE(manager_.IsStreaming(paused));
  manager_.SetChannelPause(paused, true);
  EXPECT_FALSE(manager_.IsStreaming(paused));
  const std::uint32_t streaming = Add(kProxyCapture, false);
  EXPECT_TRUE(manager_.IsStreaming(streaming));
  manager_.RemoveChannel(streaming, kProxyCapture, nullptr);
  EXPECT_FALSE(manager_.IsStreaming(streaming));
}

TEST_F(ChannelManagerTest, ResultsSetTheStatusAndReportThePauseState) {
  const std::uint32_t index = Add(kProxyCapture, true);
  nux::SetVideoStreamChannel_R result;
  result.set_stream_idx(index);
  result.set_return_code(nux::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  bool paused = false;
  manager_.OnSetChannelResult(result, &paused);
  EXPECT_EQ(manager_.FindChannel(index)->status, 0);
  EXPECT_TRUE(paused);
  result.set_return_code(nux::SetVideoStreamChannel_R::RETURN_CODE_FAILED);
  // Reset so that the second call has to write the flag again. A failed result changes the status
  // back to -1 but keeps the channel and its pause state.
  paused = false;
  manager_.OnSetChannelResult(result, &paused);
  EXPECT_EQ(manager_.FindChannel(index)->status, -1);
  EXPECT_TRUE(paused);
}

TEST_F(ChannelManagerTest, InProcessCaptureKeepsTheLastChannelPausedUntilTheNextOne) {
  zg::NamedChannelTable::Instance().AddName("game.exe", 0);
  ASSERT_TRUE(zg::SetChannelValueByName("GAME.EXE", 11));
  const std::uint32_t index = Add(kInProcessCapture);
  bool deferred = false;
  manager_.RemoveChannel(index, kInProcessCapture, &deferred);
  EXPECT_TRUE(deferred);
  ASSERT_TRUE(manager_.FindChannel(index));
  EXPECT_TRUE(manager_.FindChannel(index)->paused);
  // Drops what creation and removal sent, leaving only the requests caused by the next add.
  owner_.sent.clear();
  const std::uint32_t next = Add(kInProcessCapture);
  EXPECT_FALSE(manager_.FindChannel(index));
  ASSERT_EQ(owner_.sent.size(), 2u);
  EXPECT_EQ(owner_.sent[0].request.dec_ref_num(), 1u);  // the deferred release first
  EXPECT_EQ(owner_.sent[0].request.stream_idx(), index);
  EXPECT_EQ(owner_.sent[1].request.stream_idx(), next);
  EXPECT_EQ(owner_.sent[1].reply_to, 11u);
}

TEST_F(ChannelManagerTest, InProcessCaptureAnnouncesToRegisteredProcessesUntilOneRefuses) {
  auto& table = zg::NamedChannelTable::Instance();
  table.AddName("a.exe", 0);
  table.AddName("b.exe", 1);
  table.AddName("c.exe", 2);
  table.AddName("unregistered.exe", 3);
  ASSERT_TRUE(zg::SetChannelValueByName("A.exe", 21));
  ASSERT_TRUE(zg::SetChannelValueByName("b.EXE", 22));
  ASSERT_TRUE(zg::SetChannelValueByName("c.exe", 23));
  // Process 21 accepts and 22 refuses, which ends the round, so 23 is never asked. The fourth name
  // has no value and gets no request.
  owner_.answers[22] = -1;
  Add(kInProcessCapture);
  ASSERT_EQ(owner_.sent.size(), 2u);
  EXPECT_EQ(owner_.sent[0].reply_to, 21u);
  EXPECT_EQ(owner_.sent[1].reply_to, 22u);

  nux::GetVideoStreamChannels_R listed;
  // A process the announcement did not reach can still fetch the open channel, with the reference
  // count it would have been sent. An unknown process also gets true, but an empty list.
  EXPECT_TRUE(manager_.GetVideoStreamChannels(23, &listed));
  ASSERT_EQ(listed.setvideostreamchannel_size(), 1);
  EXPECT_EQ(listed.setvideostreamchannel(0).inc_ref_num(), 1u);
  EXPECT_EQ(listed.setvideostreamchannel(0).v_stream_cfg().image_width(), 1280u);
  nux::GetVideoStreamChannels_R none;
  EXPECT_TRUE(manager_.GetVideoStreamChannels(99, &none));
  EXPECT_EQ(none.setvideostreamchannel_size(), 0);
}

// No process registered: the add waits its bounded time and announces nothing.
TEST_F(ChannelManagerTest, InProcessCaptureWithoutRegistrationsWaitsAndSendsNothing) {
  // The manual clock stands still here, so the wait has to be measured on the real one.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Add(kInProcessCapture), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);  // 100 polls of 1 ms
  EXPECT_TRUE(owner_.sent.empty());
}

TEST(NamedChannelTable, SetsTheValueOfANameIgnoringCase) {
  // A local table, independent of the shared instance. A value is accepted only for a name added
  // beforehand, and a failed attempt leaves the table as it was.
  zg::NamedChannelTable table;
  EXPECT_FALSE(table.SetValueByName("game.exe", 5));
  EXPECT_FALSE(table.IsReady());
  table.AddName("Game.exe", 0);
  EXPECT_FALSE(table.SetValueByName("other.exe", 5));
  EXPECT_TRUE(table.SetValueByName("GAME.EXE", 5));
  EXPECT_TRUE(table.IsReady());
  ASSERT_EQ(table.Entries().size(), 1u);
  EXPECT_EQ(table.Entries()[0].value, 5);
  EXPECT_TRUE(table.Entries()[0].ready);
}

}  // namespace
