// The command list against the real encode manager with recording encoders
// and a recording owner: the order-to-reply table, refusals, changes of
// existing channels, deletion, the wait for frames, and the frame sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "GSINNER.pb.h"
#include "GameProxy/FBCObjectEx/CFBCEncodeManagerEx.h"
#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/ChannelSettings.h"
#include "GameProxy/FBCObjectEx/CmdList.h"
#include "GameProxy/FBCObjectEx/IFBCMediaOwner.h"
#include "recording_encoder.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace fbc_test {
namespace {

namespace np = NUX::PROTOCOLS;
using namespace std::chrono_literals;

// Stands at the end of both paths out of the command list. Replies are recorded while the test
// thread polls, so each access takes the lock and the getters return copies that later reports
// can't change.
class RecordingOwner : public zg::IFBCMediaOwner {
 public:
  void ReportChannelReply(np::SetVideoStreamChannel_R& reply) override {
    std::lock_guard<std::mutex> guard(lock_);
    replies_.push_back(reply);
  }
  void ReportEncodedVideo(np::EncodedVideoStream& frame) override {
    std::lock_guard<std::mutex> guard(lock_);
    frames_.push_back(frame);
  }
  std::string ElementaryStreamPath() override { return "/tmp/es-dump"; }

  std::vector<np::SetVideoStreamChannel_R> Replies() {
    std::lock_guard<std::mutex> guard(lock_);
    return replies_;
  }
  std::vector<np::EncodedVideoStream> Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
  }

 private:
  std::mutex lock_;
  std::vector<np::SetVideoStreamChannel_R> replies_;
  std::vector<np::EncodedVideoStream> frames_;
};

// A complete creation order for `index`.
np::SetVideoStreamChannel CreationOrder(std::uint32_t index, int format = 1) {
  np::SetVideoStreamChannel order;
  order.set_stream_idx(index);
  // Sets every field that the refusal table later clears or zeroes, so that a spoiled order has
  // exactly one thing wrong with it.
  auto* s = order.mutable_v_stream_cfg();
  s->set_video_fps(60);
  s->set_enc_format(static_cast<Q9::PROTOCOLS::StreamEncFormat>(format));
  s->set_bitrate_ctl(np::VBR);
  s->set_enc_preset(np::ENC_PRESET_FAST);
  s->set_image_width(1280);
  s->set_image_height(720);
  return order;
}

// Wires the real status, encode manager and command list between a recording encoder factory and a
// recording owner. A test pushes an order in at one end and reads replies, frames or the encoder
// journal at the other.
class CmdListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests count lines of the runtime log, so the test stops here when there is no log to
    // count in.
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    status.SetGrabMode(zg::IFBCGlobalStatus::kGrabDesktopDuplication);
    // Run state 1 lets orders be carried out at once. With 0 they stay queued, which the waiting
    // test below relies on.
    status.SetRunState(1);
    status.SetOwner(&owner);
    manager.SetGlobalStatus(&status);
    commands.SetGlobalStatus(&status);
    commands.SetEncodeManager(&manager);
  }

  // Pushes the order and returns its reply.
  np::SetVideoStreamChannel_R Apply(const np::SetVideoStreamChannel& order) {
    // The count is taken before the push, so the wait ends on a new reply and not on one left from
    // an earlier order. The last reply is taken as the answer, so no other order may be pending
    // when this is called.
    const std::size_t before = owner.Replies().size();
    commands.PushSetVideoStreamChannel(order);
    EXPECT_TRUE(zeb_test::WaitUntil([&] { return owner.Replies().size() > before; }));
    return owner.Replies().back();
  }
  bool Exists(std::int32_t id) { return manager.HasChannel(&id) == 1; }

  RecordingEncoderFactory factory;
  RecordingOwner owner;
  zg::CFBCGlobalStatus status;
  // Declared after the factory its callback uses, and so destroyed before it, since members go in
  // reverse order.
  zg::CFBCEncodeManagerEx manager{[this] { return factory.Make(); }};
  zg::CmdList commands;  // last: its worker ends before the rest goes
};

// One way to spoil a complete order. The lambdas in the table capture nothing, which is what lets
// them convert to the plain function pointer.
struct RefusalCase {
  const char* name;
  std::uint32_t index;
  void (*spoil)(np::MediaSettings& s);
  const char* line;  // nullptr: no log line
};

// A refused creation is still answered under the index that was ordered, with no format, and
// leaves neither a channel nor an encoder behind.
TEST_F(CmdListTest, RefusedOrdersAreAnsweredMinusOneWithTheirLine) {
  const RefusalCase cases[] = {
      {"index 0", 0, [](np::MediaSettings&) {}, nullptr},
      {"no fps", 5, [](np::MediaSettings& s) { s.clear_video_fps(); }, "CmdList::SetChannel: video_fps not set!"},
      {"fps 0", 5, [](np::MediaSettings& s) { s.set_video_fps(0); }, "CmdList::SetChannel: video_fps = 0 Not support!"},
      {"no format", 5, [](np::MediaSettings& s) { s.clear_enc_format(); },
       "CmdList::SetChannel: stream_enc_format not set!"},
      {"format 0", 5, [](np::MediaSettings& s) { s.set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_NONE); },
       "CmdList::SetChannel: stream_enc_format = 0 Not support!"},
      {"no bitrate control", 5, [](np::MediaSettings& s) { s.clear_bitrate_ctl(); },
       "CmdList::SetChannel: bitrate_ctl not set!"},
      {"no preset below 999", 998, [](np::MediaSettings& s) { s.clear_enc_preset(); },
       "CmdList::SetChannel: enc_preset not set!"},
  };
  for (const RefusalCase& c : cases) {
    // Opened anew for each case, so the count below covers only the lines this order caused.
    zeb_test::RuntimeLogDelta log;
    np::SetVideoStreamChannel order = CreationOrder(c.index);
    c.spoil(*order.mutable_v_stream_cfg());
    const auto reply = Apply(order);
    EXPECT_EQ(reply.stream_idx(), c.index) << c.name;
    EXPECT_EQ(reply.return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_FAILED) << c.name;
    EXPECT_EQ(reply.enc_format(), Q9::PROTOCOLS::STREAM_ENC_FORMAT_NONE) << c.name;
    if (c.line != nullptr) { EXPECT_EQ(log.Of(c.line), 1u) << c.name; }
    EXPECT_FALSE(Exists(static_cast<std::int32_t>(c.index))) << c.name;
  }
  // Checked once after all the cases: a refusal comes before the factory is asked for an encoder.
  EXPECT_EQ(factory.made.load(), 0);

  // The other side of the preset limit: index 998 without a preset was refused above, index 999
  // with the same gap is accepted.
  np::SetVideoStreamChannel no_preset = CreationOrder(999);
  no_preset.mutable_v_stream_cfg()->clear_enc_preset();
  EXPECT_EQ(Apply(no_preset).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
}

TEST_F(CmdListTest, ReplyCarriesTheFormatOfTheCreatedCodec) {
  // The reply names the codec that was created, not the format that was asked for: index 13 orders
  // format 3, gets an H.264 codec and is answered with 1.
  const struct {
    std::uint32_t index;
    int format;
    int codec;
    int reply_format;
  } cases[] = {{11, 1, zg::kCodecH264, 1}, {12, 2, zg::kCodecHevc, 2}, {13, 3, zg::kCodecH264, 1}};
  for (const auto& c : cases) {
    const auto reply = Apply(CreationOrder(c.index, c.format));
    EXPECT_EQ(reply.return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED) << c.index;
    EXPECT_EQ(reply.enc_format(), c.reply_format) << c.index;
    const auto id = static_cast<std::int32_t>(c.index);
    EXPECT_EQ(manager.GetChannelCodec(&id), c.codec) << c.index;
  }
  // The last encoder made belongs to index 13. Its size and rate show that the settings of the
  // order reach the encoder.
  EXPECT_EQ(factory.Last()->cfg().width, 1280);
  EXPECT_EQ(factory.Last()->cfg().fps, 60);
}

TEST_F(CmdListTest, ProfilesMapToProfileIdc) {
  EXPECT_EQ(zg::ProfileIdc(0), zg::kProfileBaseline);
  EXPECT_EQ(zg::ProfileIdc(1), zg::kProfileMain);
  EXPECT_EQ(zg::ProfileIdc(2), zg::kProfileHigh);
  // A profile number outside 0 to 2 falls back to baseline.
  EXPECT_EQ(zg::ProfileIdc(5), zg::kProfileBaseline);
  np::MediaSettings settings;
  // An order that doesn't mention AQ gets it switched on; only an explicit false switches it off.
  EXPECT_EQ(zg::EncoderChannelCfgFromSettings(settings).enableAQ, true);
  settings.set_enable_aq(false);
  EXPECT_EQ(zg::EncoderChannelCfgFromSettings(settings).enableAQ, false);
}

TEST_F(CmdListTest, NewChannelIsResumedAfterItsReplyUnlessOrderedPaused) {
  np::SetVideoStreamChannel paused = CreationOrder(21);
  paused.set_is_pause(true);
  EXPECT_EQ(Apply(paused).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  // The start comes after the reply, so an unwanted one could still be on its way when Apply
  // returns. The pause gives it time to show up before its absence is checked.
  std::this_thread::sleep_for(20ms);
  auto lines = factory.journal.Entries();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[21] EncodeStart 1"), 0);

  EXPECT_EQ(Apply(CreationOrder(22)).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  // For the same reason the wanted start is waited for here rather than expected as soon as the
  // reply is in.
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    lines = factory.journal.Entries();
    return std::count(lines.begin(), lines.end(), "[22] EncodeStart 1") == 1;
  }));
}

TEST_F(CmdListTest, ExistingChannelChangesOnlyWhatTheOrderCarries) {
  ASSERT_EQ(Apply(CreationOrder(31)).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  // The start of the new channel has to be in the journal before it is cleared. Coming later, it
  // would land among the entries of the change and break the exact comparison.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return factory.journal.Entries().back() == "[31] EncodeStart 1"; }));
  factory.journal.Clear();

  np::SetVideoStreamChannel change;
  change.set_stream_idx(31);
  change.mutable_v_stream_cfg()->set_video_fps(30);
  change.mutable_v_stream_cfg()->set_video_bit_rate(900);  // without its maximum: no bit rate change
  const auto reply = Apply(change);
  EXPECT_EQ(reply.return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  EXPECT_EQ(reply.enc_format(), Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
  // Comparing the whole journal also shows what did not happen: the bit rate of 900 left no entry,
  // and the running channel was not started again.
  EXPECT_EQ(factory.journal.Entries(), std::vector<std::string>{"[31] ModifyFPS 30"});

  factory.journal.Clear();
  // Copied from the first change, so it still carries 30 fps and the bit rate of 900. Adding the
  // maximum of 1500 is what makes the bit rate take effect this time.
  np::SetVideoStreamChannel full = change;
  full.mutable_v_stream_cfg()->set_video_max_bit_rate(1500);
  full.mutable_v_stream_cfg()->set_image_width(640);
  full.mutable_v_stream_cfg()->set_image_height(360);
  full.mutable_v_stream_cfg()->set_bitrate_ctl(np::CBR);
  full.mutable_v_stream_cfg()->mutable_minqp()->set_qp_intra(10);
  full.mutable_v_stream_cfg()->mutable_maxqp()->set_qp_intra(40);
  full.set_is_pause(true);
  EXPECT_EQ(Apply(full).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  // The entries follow the order in which changes are applied, not the order in which the fields
  // were set: the bit rate comes first and the pause last. CBR reaches the encoder as 0.
  const std::vector<std::string> want = {"[31] ModifyBitRate 900 1500", "[31] ModifyFPS 30",
                                         "[31] ModifyEncSize 640 360", "[31] SetBitrateControl 0",
                                         "[31] ModifyQP", "[31] PauseEncode"};
  EXPECT_EQ(factory.journal.Entries(), want);
}

TEST_F(CmdListTest, RefusedChangesOfAnExistingChannelAnswerMinusOne) {
  ASSERT_EQ(Apply(CreationOrder(32)).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  zeb_test::RuntimeLogDelta log;
  np::SetVideoStreamChannel zero_fps;
  zero_fps.set_stream_idx(32);
  zero_fps.mutable_v_stream_cfg()->set_video_fps(0);
  // The channel exists, so the reply keeps its H.264 format even though the change is refused, and
  // the log line comes from ApplyChannel where a refused creation logs from SetChannel.
  const auto reply = Apply(zero_fps);
  EXPECT_EQ(reply.return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_FAILED);
  EXPECT_EQ(reply.enc_format(), Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
  EXPECT_EQ(log.Of("CmdList::ApplyChannel: video_fps = 0 Not support!"), 1u);

  // Makes the recording encoder answer its pause call with 0, which the command list has to pass
  // on as a failed order.
  factory.answers.pause = 0;
  np::SetVideoStreamChannel pause;
  pause.set_stream_idx(32);
  pause.set_is_pause(true);
  EXPECT_EQ(Apply(pause).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_FAILED);
}

TEST_F(CmdListTest, DeletionOrders) {
  // A dec_ref_num of 1 makes the order a deletion. Deleting a channel that isn't there counts as
  // success and creates nothing.
  np::SetVideoStreamChannel delete_missing;
  delete_missing.set_stream_idx(41);
  delete_missing.set_dec_ref_num(1);
  EXPECT_EQ(Apply(delete_missing).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  EXPECT_EQ(factory.made.load(), 0);

  // An order with both complete settings and the deletion mark does both in turn: one encoder is
  // made and released again before the reply, so the counters stand at 1 and 1.
  np::SetVideoStreamChannel create_and_delete = CreationOrder(42);
  create_and_delete.set_dec_ref_num(1);
  EXPECT_EQ(Apply(create_and_delete).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  EXPECT_FALSE(Exists(42));
  EXPECT_EQ(factory.made.load(), 1);
  EXPECT_EQ(factory.released.load(), 1);

  ASSERT_EQ(Apply(CreationOrder(43)).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  np::SetVideoStreamChannel delete_existing;
  delete_existing.set_stream_idx(43);
  delete_existing.set_dec_ref_num(1);
  EXPECT_EQ(Apply(delete_existing).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  EXPECT_FALSE(Exists(43));
}

TEST_F(CmdListTest, OrdersWaitForTheFirstPictureAndKeepTheirOrder) {
  status.SetRunState(0);
  // Pushed directly, because Apply would wait for a reply that can't come while the run state is
  // 0.
  commands.PushSetVideoStreamChannel(CreationOrder(51));
  // An order that will be refused sits between two good ones. It must wait for its turn like the
  // others, though its answer needs no encoder.
  np::SetVideoStreamChannel refused = CreationOrder(52);
  refused.mutable_v_stream_cfg()->clear_video_fps();
  commands.PushSetVideoStreamChannel(refused);
  commands.PushSetVideoStreamChannel(CreationOrder(53));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(owner.Replies().empty());
  EXPECT_EQ(factory.made.load(), 0);

  status.SetRunState(1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return owner.Replies().size() == 3; }));
  // Copied once, so that the three checks look at the same list.
  const auto replies = owner.Replies();
  EXPECT_EQ(replies[0].stream_idx(), 51u);
  EXPECT_EQ(replies[0].return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  EXPECT_EQ(replies[1].stream_idx(), 52u);
  EXPECT_EQ(replies[1].return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_FAILED);
  EXPECT_EQ(replies[2].stream_idx(), 53u);
}

TEST_F(CmdListTest, SinkNumbersFramesPerChannelFromZero) {
  ASSERT_EQ(Apply(CreationOrder(61)).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  // Used only while channel 61 exists. After the deletion below the test asks the factory for the
  // new encoder instead.
  RecordingEncoder* encoder = factory.Last();
  // The time stamp has bits above the lower 32, so a cut to 32 bits would turn it into 2 and fail
  // the check below.
  encoder->Emit("key-frame", zg::kFrameTypeKey, 0, 0x0000000100000002ull);
  encoder->Emit("p1", zg::kFrameTypeP);
  encoder->Emit("other", zg::kFrameTypeOther);
  auto frames = owner.Frames();
  ASSERT_EQ(frames.size(), 3u);
  // Numbers run 0, 1, 2 across the key, P and other frames: the count belongs to the channel and
  // not to a frame type.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].frame_index(), i);
    EXPECT_EQ(frames[i].stream_index(), 61u);
    EXPECT_EQ(frames[i].stream_enc_type(), np::STREAM_TYPE_HARDWARE);
    EXPECT_EQ(frames[i].width(), 1280u);
    EXPECT_EQ(frames[i].height(), 720u);
    EXPECT_FALSE(frames[i].has_sps_data());
    EXPECT_FALSE(frames[i].has_slice_index());
  }
  EXPECT_EQ(frames[0].frame_data(), "key-frame");
  EXPECT_TRUE(frames[0].is_key_frame());
  // Frame types are renumbered on the way out: key becomes 1, P becomes 3 and other becomes 0.
  EXPECT_EQ(frames[0].frame_type(), 1u);
  EXPECT_EQ(frames[0].video_pts(), 0x0000000100000002ull);
  EXPECT_FALSE(frames[1].is_key_frame());
  EXPECT_EQ(frames[1].frame_type(), 3u);
  EXPECT_EQ(frames[1].frame_data(), "p1");
  EXPECT_EQ(frames[2].frame_type(), 0u);

  // Deleting the channel must drop its frame counter too. If it survived under index 61, the next
  // frame would be number 3.
  np::SetVideoStreamChannel remove;
  remove.set_stream_idx(61);
  remove.set_dec_ref_num(1);
  ASSERT_EQ(Apply(remove).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  ASSERT_EQ(Apply(CreationOrder(61)).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  factory.Last()->Emit("again", zg::kFrameTypeKey);
  frames = owner.Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].frame_index(), 0u) << "a re-created channel counts from 0";
}

TEST_F(CmdListTest, SinkDropsWhatNoChannelOwnsAndSplitsParameterSetsOfChannel99) {
  ASSERT_EQ(Apply(CreationOrder(99)).return_code(), np::SetVideoStreamChannel_R::RETURN_CODE_SUCCEEDED);
  // The 6 is the length of the parameter sets at the front of the data. Those 6 bytes are copied
  // to sps_data, while frame_data keeps all 11.
  factory.Last()->Emit("SPSPPSframe", zg::kFrameTypeKey, 6);
  zg::EncodedFrameInfo stray;
  stray.channel_id = 12345;
  // An index without a channel, a negative index and a missing command list are all dropped
  // silently, so the frame count below stays at 1.
  zg::CmdList::OnEncodedFrame(&commands, stray);
  stray.channel_id = -1;
  zg::CmdList::OnEncodedFrame(&commands, stray);
  zg::CmdList::OnEncodedFrame(nullptr, stray);
  const auto frames = owner.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sps_data(), "SPSPPS");
  EXPECT_EQ(frames[0].frame_data(), "SPSPPSframe");
}

}  // namespace
}  // namespace fbc_test
