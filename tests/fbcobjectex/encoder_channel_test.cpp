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
};

class InitRefusalTest : public RecordedChannelTest, public ::testing::WithParamInterface<InitRefusal> {};

TEST_P(InitRefusalTest, InitFailsAndNothingIsEncoded) {
  auto cfg = ChannelCfg(zg::kCodecH264, 64, 48);
  GetParam().spoil(grab, cfg, options);
  EXPECT_EQ(Open(cfg), 0);
  EXPECT_TRUE(runtime.Matching("Encode").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitRefusalTest,
    ::testing::Values(
        InitRefusal{"UnknownCodec", [](auto&, auto& cfg, auto&) { cfg.eEncType = 5; }},
        InitRefusal{"NoSharedHandle", [](auto& grab, auto&, auto&) { grab.shared_handles[0] = 0; }},
        InitRefusal{"ClosedHandle", [](auto& grab, auto&, auto&) { grab.shared_handles[0] = ~0ull; }},
        InitRefusal{"EmptyGrab", [](auto& grab, auto&, auto&) { grab.height = 0; }},
        InitRefusal{"OddWidth", [](auto&, auto& cfg, auto&) { cfg.width = 63; }},
        InitRefusal{"ZeroFrameRate", [](auto&, auto& cfg, auto&) { cfg.fps = 0; }},
        InitRefusal{"TooSmallForTheCodec", [](auto&, auto& cfg, auto&) { cfg.width = cfg.height = 8; }},
        InitRefusal{"MissingLibrary", [](auto&, auto&, auto& o) { o.runtime_path = "/nonexistent/nvEncodeAPI.so"; }},
        InitRefusal{"RelativePath", [](auto&, auto&, auto& o) { o.runtime_path = "nvEncodeAPI.so"; }},
        InitRefusal{"NoEntryPoint", [](auto&, auto&, auto& o) { o.runtime_path = ZEB_LIBRARY_WITHOUT_ENTRY_PATH; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordedChannelTest, InitFailsWhenTheCodecDoesNotOpen) {
  runtime->FailNext("Open", 1);
  EXPECT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 0);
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
  // HEVC key frame: VPS, SPS and PPS of 11 bytes each lead; no trailer.
  EXPECT_EQ(frames[0].info.sps_length, 33u);
  EXPECT_EQ(frames[1].info.sps_length, 0u);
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

TEST_F(RecordedChannelTest, QpChangeWithOnlyTheBValueDifferentIsIgnored) {
  auto cfg = ChannelCfg(zg::kCodecH264, 64, 48);
  cfg.minQP = {20, 21, 22};
  cfg.maxQP = {40, 41, 42};
  ASSERT_EQ(Open(cfg), 1);
  NUX::PROTOCOLS::EncoderQP min_qp;
  min_qp.set_qp_intra(22);
  min_qp.set_qp_inter_p(20);
  min_qp.set_qp_inter_b(5);
  NUX::PROTOCOLS::EncoderQP max_qp;
  max_qp.set_qp_intra(42);
  max_qp.set_qp_inter_p(40);
  EXPECT_EQ(channel->ModifyQP(&min_qp, &max_qp), 1);
  ASSERT_EQ(Frame(), 1);
  EXPECT_TRUE(runtime.Matching("Change").empty());
  max_qp.set_qp_inter_p(35);
  EXPECT_EQ(channel->ModifyQP(&min_qp, &max_qp), 1);
  ASSERT_EQ(Frame(), 1);
  const auto changes = runtime.Matching("Change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0].find("qp 22,20-42,35"), std::string::npos) << changes[0];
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
