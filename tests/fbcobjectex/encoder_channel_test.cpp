// The encoder channel's own rules on the recording runtime: the refusals of
// Init, changes merged and applied before the next frame, a failed
// reconfiguration kept for the next frame, a failed recreation rebuilt at
// the next change, refused changes, the sink buffer's bound, a new grab
// texture, the capture read directly at its own size, the status report,
// and the end of stream after the pacer.
#include <gtest/gtest.h>

#include <algorithm>

#include "GameProxy/FBCObjectEx/CFBCEncodeManagerEx.h"
#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/DesktopEncoderFactory.h"
#include "encoder_channel_fixture.h"
#include "protocol_common_old.pb.h"
#include "GSINNER.pb.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace fbc_test {
namespace {

class RecordedChannelTest : public EncoderChannelFixture {
 protected:
  void SetUp() override {
    EncoderChannelFixture::SetUp();
    options.runtime_path = ZEB_ENCODER_RECORDING_PATH;
  }
  RecordingRuntime runtime;
};

struct InitRefusal {
  const char* name;
  void (*spoil)(zg::GrabInfo& grab, zg::EncoderChannelCfg& cfg, zg::DesktopEncoderOptions& options);
  const char* line;  // what the refusal logs
};

void PrintTo(const InitRefusal& refusal, std::ostream* out) { *out << refusal.name; }

class InitRefusalTest : public RecordedChannelTest, public ::testing::WithParamInterface<InitRefusal> {};

TEST_P(InitRefusalTest, InitFailsWithItsLineAndNothingIsEncoded) {
  auto cfg = ChannelCfg(zg::kCodecH264, 64, 48);
  GetParam().spoil(grab, cfg, options);
  // The session's own failures are big-data actions, which also reach the
  // runtime log once the big-data log exists.
  ASSERT_FALSE(zeb_test::BigDataLogPath().empty());
  const zeb_test::RuntimeLogDelta log;
  EXPECT_EQ(Open(cfg), 0);
  EXPECT_EQ(log.Of(GetParam().line), 1u) << GetParam().line;
  EXPECT_EQ(log.Of("Create Encoder Channel Successed!"), 0u);
  EXPECT_TRUE(runtime.Matching("Encode").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitRefusalTest,
    ::testing::Values(
        InitRefusal{"UnknownCodec", [](auto&, auto& cfg, auto&) { cfg.eEncType = 5; },
                    "[Encoder][1] eEncType not set FAILED!"},
        InitRefusal{"NoSharedHandle", [](auto& grab, auto&, auto&) { grab.shared_handles[0] = 0; },
                    "[Encoder][1] SharedHandle == nullptr FAILED!"},
        InitRefusal{"ClosedHandle", [](auto& grab, auto&, auto&) { grab.shared_handles[0] = ~0ull; },
                    "[Encoder] channel:1 OpenSharedResource FAILED: "},
        InitRefusal{"EmptyGrab", [](auto& grab, auto&, auto&) { grab.height = 0; },
                    "[Encoder][1], SetEncoderChannel FAILED! GrabInfo is null"},
        InitRefusal{"OddWidth", [](auto&, auto& cfg, auto&) { cfg.width = 63; },
                    "[Encoder][1] SetEncoderChannel FAILED! refused size or frame rate"},
        InitRefusal{"ZeroFrameRate", [](auto&, auto& cfg, auto&) { cfg.fps = 0; },
                    "[Encoder][1] SetEncoderChannel FAILED! refused size or frame rate"},
        InitRefusal{"TooSmallForTheCodec", [](auto&, auto& cfg, auto&) { cfg.width = cfg.height = 8; },
                    "[Encoder][1],nvEncInitializeEncoder FAILED:"},
        InitRefusal{"MissingLibrary", [](auto&, auto&, auto& o) { o.runtime_path = "/nonexistent/nvEncodeAPI.so"; },
                    "[Encoder][1] LoadEncAPI FAILED!"},
        InitRefusal{"RelativePath", [](auto&, auto&, auto& o) { o.runtime_path = "nvEncodeAPI.so"; },
                    "[Encoder][1] LoadEncAPI FAILED!"},
        InitRefusal{"NoEntryPoint", [](auto&, auto&, auto& o) { o.runtime_path = ZEB_LIBRARY_WITHOUT_ENTRY_PATH; },
                    "[Encoder][1] LoadEncAPI FAILED!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordedChannelTest, InitFailsWhenTheCodecDoesNotOpen) {
  runtime->FailNext("Open", 1);
  ASSERT_FALSE(zeb_test::BigDataLogPath().empty());
  const std::string action = "Action:'SetupEncoder' msg:'[Encoder][1],nvEncInitializeEncoder FAILED:";
  const std::size_t before = zeb_test::BigDataLinesWith(action).size();
  EXPECT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 0);
  EXPECT_EQ(zeb_test::BigDataLinesWith(action).size(), before + 1);
}

// A new bit rate is applied with the next frame and recorded in the
// big-data log.
TEST_F(RecordedChannelTest, ABitRateChangeIsARecordOfTheBigDataLog) {
  ASSERT_FALSE(zeb_test::BigDataLogPath().empty());
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  ASSERT_EQ(Frame(), 1);
  const std::size_t before = zeb_test::BigDataRecordsWithIndex("reconfig").size();
  ASSERT_EQ(channel->ModifyBitRate(3000, 0), 1);
  ASSERT_EQ(Frame(), 1);
  const std::vector<Json::Value> records = zeb_test::BigDataRecordsWithIndex("reconfig");
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_TRUE(records.back()["reconfig_bitrate"].isInt());
  EXPECT_EQ(records.back()["reconfig_bitrate"].asInt(), 3000);
}

TEST_F(RecordedChannelTest, FirstFrameAndRequestedFramesAreKeyFrames) {
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecHevc, 64, 48)), 1);
  ASSERT_EQ(Frame(), 1);
  ASSERT_EQ(Frame(), 1);
  channel->ForceIFrame();
  ASSERT_EQ(Frame(), 1);
  ASSERT_EQ(Frame(), 1);
  const auto encodes = runtime.Matching("Encode");
  ASSERT_EQ(encodes.size(), 4u);
  EXPECT_NE(encodes[0].find("idr 1"), std::string::npos);
  EXPECT_NE(encodes[1].find("idr 0"), std::string::npos);
  EXPECT_NE(encodes[2].find("idr 1"), std::string::npos);
  EXPECT_NE(encodes[3].find("idr 0"), std::string::npos);
  // The stretched capture reaches the codec: left colour at the top-left pixel.
  EXPECT_NE(encodes[0].find("pixel 40 180 60"), std::string::npos) << encodes[0];
  const auto frames = collector.Frames();
  EXPECT_EQ(frames[0].info.frame_type, zg::kFrameTypeKey);
  EXPECT_EQ(frames[1].info.frame_type, zg::kFrameTypeP);
  // HEVC key frame: VPS, SPS and PPS of 11 bytes each lead inside the
  // frame, which names no parameter-set length of its own; no trailer.
  EXPECT_EQ(frames[0].bytes.size(), 44u);
  EXPECT_EQ(frames[0].info.sps_length, 0u);
  EXPECT_EQ(frames[1].bytes.size(), 11u);
}

// At the capture's own size the encoder reads the capture itself; after a
// stretched stretch the input texture holds an older picture, which must not
// reach the codec once the size is back.
TEST_F(RecordedChannelTest, AtTheCaptureSizeEveryNewCaptureReachesTheCodec) {
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, kGrabWidth, kGrabHeight)), 1);
  const auto paint = [&](Bgr colour) {
    grab_texture->Write([&](std::uint8_t* p, std::size_t row) {
      for (std::uint32_t y = 0; y < kGrabHeight; ++y) {
        for (std::uint32_t x = 0; x < kGrabWidth; ++x) {
          std::uint8_t* px = p + y * row + x * 4;
          px[0] = colour.b;
          px[1] = colour.g;
          px[2] = colour.r;
        }
      }
    });
  };
  const auto frame_after_resize = [&] {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(), 0);  // the frames skipped after a size change
    ASSERT_EQ(Frame(), 1);
  };
  ASSERT_EQ(Frame(), 1);
  paint(Bgr{1, 2, 3});
  ASSERT_EQ(Frame(), 1);
  ASSERT_EQ(channel->ModifyEncSize(64, 48), 1);
  frame_after_resize();  // stretched into the input texture
  paint(Bgr{7, 8, 9});
  ASSERT_EQ(channel->ModifyEncSize(kGrabWidth, kGrabHeight), 1);
  frame_after_resize();
  paint(Bgr{4, 5, 6});
  ASSERT_EQ(Frame(), 1);
  const auto encodes = runtime.Matching("Encode");
  ASSERT_EQ(encodes.size(), 5u);
  const char* expected[] = {"128x96 idr 1 pixel 40 180 60", "128x96 idr 0 pixel 1 2 3", "64x48 idr 1 pixel 1 2 3",
                            "128x96 idr 1 pixel 7 8 9", "128x96 idr 0 pixel 4 5 6"};
  for (std::size_t i = 0; i < encodes.size(); ++i) EXPECT_NE(encodes[i].find(expected[i]), std::string::npos) << encodes[i];
}

TEST_F(RecordedChannelTest, SizeAndBitRateBeforeOneFrameGoTogether) {
  auto cfg = ChannelCfg(zg::kCodecH264, 64, 48);
  cfg.maxWidth = 128;
  cfg.maxHeight = 96;
  ASSERT_EQ(Open(cfg), 1);
  ASSERT_EQ(Frame(), 1);
  runtime->Reset();
  ASSERT_EQ(channel->ModifyEncSize(96, 64), 1);
  ASSERT_EQ(channel->ModifyBitRate(3000, 0), 1);
  EXPECT_EQ(Frame(), 0);
  // One reopening at the new size carries the new rate and its VBV (three frames at 30 fps).
  EXPECT_EQ(runtime->Calls(),
            std::vector<std::string>{"Open h264 96x64 fps 30/1 rate 3000000/3000000 vbv 300000 qp --- aq 1 gop -1"});
}

TEST_F(RecordedChannelTest, ChangingToTheCurrentValuesRecordsNothing) {
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  runtime->Reset();
  EXPECT_EQ(channel->ModifyEncSize(64, 48), 1);
  EXPECT_EQ(channel->ModifyBitRate(800, 1000), 1);
  EXPECT_EQ(channel->ModifyFPS(30), 1);
  ASSERT_EQ(Frame(), 1);
  EXPECT_TRUE(runtime.Matching("Change").empty());
  EXPECT_TRUE(runtime.Matching("Open").empty());
}

TEST_F(RecordedChannelTest, FailedReconfigurationDropsTheFrameAndRetries) {
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  ASSERT_EQ(Frame(), 1);
  runtime->FailNext("Change", 1);
  ASSERT_EQ(channel->ModifyBitRate(2000, 0), 1);
  EXPECT_EQ(Frame(), 0);
  EXPECT_EQ(Frame(), 1);
  const auto changes = runtime.Matching("Change");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], changes[1]);
  EXPECT_NE(changes[1].find("rate 2000000/2000000 vbv 199998"), std::string::npos) << changes[1];
  EXPECT_EQ(Frame(), 1);
  EXPECT_EQ(runtime.Matching("Change").size(), 2u);
}

TEST_F(RecordedChannelTest, FailedRecreationRebuildsAtTheNextChange) {
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  ASSERT_EQ(Frame(), 1);
  runtime->Reset();
  runtime->FailNext("Open", 1);
  ASSERT_EQ(channel->ModifyEncSize(96, 64), 1);
  EXPECT_EQ(Frame(), 0);
  EXPECT_EQ(Frame(), 0);  // no session until something changes
  EXPECT_EQ(runtime.Matching("Open").size(), 1u);
  ASSERT_EQ(channel->ModifyBitRate(900, 0), 1);
  int delivered = 0;
  for (int i = 0; i < 5; ++i) delivered += Frame();
  EXPECT_EQ(delivered, 2);  // three frames skipped after the new size
  const auto opens = runtime.Matching("Open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].rfind("Open h264 96x64 fps 30/1 rate 900000", 0), 0u) << opens[1];
  const auto frames = collector.Frames();
  ASSERT_GE(frames.size(), 2u);
  const auto& rebuilt = frames[frames.size() - 2];
  EXPECT_EQ(rebuilt.info.width, 96u);
  EXPECT_EQ(rebuilt.info.frame_type, zg::kFrameTypeKey);
}

TEST_F(RecordedChannelTest, InvalidChangesAreRefused) {
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  EXPECT_EQ(channel->ModifyEncSize(0, 48), 0);
  EXPECT_EQ(channel->ModifyEncSize(63, 48), 0);
  EXPECT_EQ(channel->ModifyEncSize(64, -2), 0);
  EXPECT_EQ(channel->ModifyFPS(0), 0);
  EXPECT_EQ(channel->ModifyFPS(-5), 0);
  EXPECT_EQ(channel->ModifyBitRate(-1, 0), 0);
  EXPECT_EQ(channel->GetFps(), 30);
  ASSERT_EQ(Frame(), 1);
  EXPECT_TRUE(runtime.Matching("Change").empty());
}

// Under rate control the order's QP ceiling gives way to the codec's own
// (a codec holds a ceiling even where it breaks the rate); its minimum stays.
TEST_F(RecordedChannelTest, TheOrdersMinimumQpIsKeptAndItsCeilingGivesWayToTheRate) {
  auto cfg = ChannelCfg(zg::kCodecH264, 64, 48);
  cfg.minQP = {20, 21, 22};
  cfg.maxQP = {40, 41, 42};
  ASSERT_EQ(Open(cfg), 1);
  const auto opens = runtime.Matching("Open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_NE(opens[0].find(" qp 22,20-- "), std::string::npos) << opens[0];
  NUX::PROTOCOLS::EncoderQP min_qp;
  min_qp.set_qp_intra(22);
  min_qp.set_qp_inter_p(20);
  min_qp.set_qp_inter_b(5);
  NUX::PROTOCOLS::EncoderQP max_qp;
  max_qp.set_qp_intra(42);
  max_qp.set_qp_inter_p(40);
  // Only the B values differ: nothing is recorded.
  EXPECT_EQ(channel->ModifyQP(&min_qp, &max_qp), 1);
  ASSERT_EQ(Frame(), 1);
  EXPECT_TRUE(runtime.Matching("Change").empty());
  min_qp.set_qp_inter_p(18);
  max_qp.set_qp_inter_p(35);
  EXPECT_EQ(channel->ModifyQP(&min_qp, &max_qp), 1);
  ASSERT_EQ(Frame(), 1);
  const auto changes = runtime.Matching("Change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0].find(" qp 22,18-- "), std::string::npos) << changes[0];
}

// The recording runtime's frames (about 30 bytes) against a maximum of
// 1 kbit/s: the guard on the output lets 1.5 times the maximum through,
// then skips frames until the last second is back within it; a key frame
// asked for meanwhile goes out with the first frame encoded after.
TEST_F(RecordedChannelTest, OutputOverOneAndAHalfTimesTheMaximumIsHeldBackUntilBackWithin) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  auto cfg = ChannelCfg(zg::kCodecH264, 64, 48);
  cfg.bitrateKbps = cfg.maxBitrateKbps = 1;
  ASSERT_EQ(Open(cfg), 1);
  zeb_test::RuntimeLogDelta log;
  constexpr int kFrames = 90;  // three seconds
  constexpr int kKeyAskedAt = 20;
  std::vector<std::uint32_t> bytes_at;  // per frame period, 0 when skipped
  int key_asked_delivered_at = -1;
  for (int i = 0; i < kFrames; ++i) {
    if (i == kKeyAskedAt) channel->ForceIFrame();
    const std::size_t before = collector.Count();
    if (Frame() == 1) {
      const auto frame = collector.Frames().back();
      bytes_at.push_back(frame.info.size);
      if (i >= kKeyAskedAt && key_asked_delivered_at < 0) {
        key_asked_delivered_at = i;
        EXPECT_EQ(frame.info.frame_type, zg::kFrameTypeKey);
      }
    } else {
      EXPECT_EQ(collector.Count(), before);
      bytes_at.push_back(0);
    }
  }
  const auto skipped = std::count(bytes_at.begin(), bytes_at.end(), 0u);
  EXPECT_GT(skipped, kFrames / 2);
  EXPECT_GT(key_asked_delivered_at, kKeyAskedAt) << "the key frame was asked while frames were skipped";
  // Within any second: at most 1.5 times the maximum and the frame that crossed it.
  const std::uint32_t largest = *std::max_element(bytes_at.begin(), bytes_at.end());
  for (int start = 0; start + 30 <= kFrames; ++start) {
    std::uint32_t sum = 0;
    for (int i = start; i < start + 30; ++i) sum += bytes_at[i];
    EXPECT_LE(sum, 1000 * 3 / 2 / 8 + largest) << "second from frame " << start;
  }
  // One line at once, then at most one a second.
  const std::size_t lines = log.Of("over 1.5 x the maximum of 1 kbit/s: frames skipped");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u);
}

TEST_F(RecordedChannelTest, SinkBufferGrowsButNeverPastTheBound) {
  sink.buffer.resize(4);
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  ASSERT_EQ(Frame(), 1);
  const auto frame = collector.Frames().front();
  EXPECT_GE(sink.buffer.size(), frame.info.size);
  EXPECT_GT(frame.info.size, 4u);

  channel.reset();
  options.max_frame_bytes = 20;  // smaller than a key frame with its trailer
  sink.buffer.assign(4, 0xAB);
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  EXPECT_EQ(Frame(), 0);
  EXPECT_EQ(sink.buffer, std::vector<std::uint8_t>(4, 0xAB));
  EXPECT_EQ(collector.Count(), 1u);
}

TEST_F(RecordedChannelTest, NewGrabTextureIsOpenedAndStretched) {
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  ASSERT_EQ(channel->NeedRebuild(&grab), 1);  // same texture: nothing to do
  auto other = TwoColourTexture(32, 32, Bgr{1, 2, 3}, Bgr{1, 2, 3});
  zg::GrabInfo next = grab;
  next.shared_handles[0] = zp::SharedTextureTable::Instance().Share(*other);
  next.width = next.height = 32;
  ASSERT_EQ(channel->NeedRebuild(&next), 1);
  ASSERT_EQ(Frame(), 1);
  EXPECT_NE(runtime.Matching("Encode").back().find("pixel 1 2 3"), std::string::npos);
  zg::GrabInfo without_handle = next;
  without_handle.shared_handles[0] = 0;
  EXPECT_EQ(channel->NeedRebuild(&without_handle), 0);
  zp::SharedTextureTable::Instance().Close(next.shared_handles[0]);
}

TEST_F(RecordedChannelTest, StatusReportedEveryInterval) {
  std::mutex lock;
  std::vector<NUX::PROTOCOLS::EncoderStatus> reports;
  options.report_interval = std::chrono::milliseconds(40);
  options.report_status = [&](NUX::PROTOCOLS::EncoderStatus& status) {
    std::lock_guard<std::mutex> guard(lock);
    reports.push_back(status);
  };
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Frame(), 1);
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.avgqp() == 26 && r.fps() > 0; });
  }));
  // An interval without frames reports the fallback of one frame of 1 ms.
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !reports.empty() && reports.back().enctime() == 1 && reports.back().avgqp() == 0;
  }));
}

TEST_F(RecordedChannelTest, PacedEncodingEndsWithEndOfStreamAfterTheLastFrame) {
  auto cfg = ChannelCfg(zg::kCodecH264, 64, 48);
  cfg.fps = 200;
  ASSERT_EQ(Open(cfg), 1);
  ASSERT_NE(channel->EncodeStart(0), 0);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return collector.Count() >= 5; }));
  EXPECT_EQ(channel->PauseEncode(), 1);
  EXPECT_NE(channel->EncodeStart(0), 0);
  channel.reset();
  const auto calls = runtime->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "EndOfStream");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "EndOfStream"), 1);
}

TEST_F(RecordedChannelTest, EncodeManagerRunsChannelsFromTheFactory) {
  zg::CFBCGlobalStatus status;
  status.SetGrabMode(zg::IFBCGlobalStatus::kGrabDesktopDuplication);
  status.SetMultiEncoderMode(1);
  zg::CFBCEncodeManagerEx manager(zg::MakeDesktopEncoderFactory(options));
  manager.SetGlobalStatus(&status);
  ASSERT_EQ(manager.NeedRebuild(&grab), 1);
  auto cfg = ChannelCfg(zg::kCodecHevc, 64, 48);
  cfg.fps = 200;
  ASSERT_EQ(manager.SetEncoderChannel(3, &cfg, &sink, 0, ""), 1);
  const std::int32_t id = 3;
  EXPECT_EQ(manager.GetChannelCodec(&id), zg::kCodecHevc);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return collector.Count() >= 3; }));
  EXPECT_EQ(collector.Frames().front().info.channel_id, 3);
  EXPECT_EQ(manager.DeleteChannel(3), 1);
  EXPECT_EQ(runtime->Calls().back(), "EndOfStream");
}

}  // namespace
}  // namespace fbc_test
