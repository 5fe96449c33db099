// The encode manager with recording encoders: creation and its retries,
// single-channel mode, lookups of missing channels, results that follow the
// encoder's answers, and the grab record handed to new channels.
#include <gtest/gtest.h>

#include <algorithm>

#include "GameProxy/FBCObjectEx/CFBCEncodeManagerEx.h"
#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "recording_encoder.h"
#include "support/runtime_log_capture.h"

namespace fbc_test {
namespace {

// Drives the encode manager with encoders that only record their calls, and checks return values,
// the ordered journal and the runtime log lines. SetUp hands the manager its status before a test
// creates a channel. Tests switch factory.answers to make encoders refuse, and clear the journal
// after preparation so that only the calls under test are compared. A RuntimeLogDelta is made just
// before the calls whose log lines are counted.
class EncodeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests expect a log line zero times, which would prove nothing without a log, so an
    // empty path stops the test here.
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    status.SetGrabMode(zg::IFBCGlobalStatus::kGrabDesktopDuplication);
    manager.SetGlobalStatus(&status);
    cfg.fps = 30;
    cfg.eEncType = zg::kCodecH264;
    cfg.bitrateCtl = 1;
  }

  // Returns the manager's answer, 1 for a created channel and 0 for a refused one. Channels start
  // paused by default, so a test has to pass 0 to reach EncodeStart during creation.
  int Create(std::int32_t id, int create_paused = 1) {
    return manager.SetEncoderChannel(id, &cfg, &sink, create_paused, "/tmp/es");
  }
  // Compares whole journal entries, prefix included, whereas the log counts are also taken on
  // fragments of a line.
  bool Journaled(const std::string& line) {
    const auto lines = factory.journal.Entries();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The factory and the status stand before the manager because members are destroyed in reverse
  // order: the manager's callback uses the factory through this, and the manager was given the
  // address of the status.
  RecordingEncoderFactory factory;
  zg::CFBCGlobalStatus status;
  zg::CFBCEncodeManagerEx manager{[this] { return factory.Make(); }};
  zg::EncoderChannelCfg cfg;
  zg::EncodedFrameSink sink;
};

TEST_F(EncodeManagerTest, CreatesAPausedChannelPreparedInOrder) {
  zeb_test::RuntimeLogDelta log;
  ASSERT_EQ(Create(7), 1);
  // The prefix is -1 until Init gives the encoder its channel id, so the four settings must come
  // before Init. "grab -1 0x0" is the record a channel gets when no grab has been reported yet.
  const std::vector<std::string> want = {"[-1] SetBitrateControl 1", "[-1] SetExtension null",
                                         "[-1] SetGlobalStatus", "[-1] SetExtraConfig /tmp/es",
                                         "[7] Init 7 grab -1 0x0"};
  EXPECT_EQ(factory.journal.Entries(), want) << "created paused: no EncodeStart";
  const std::int32_t id = 7;
  EXPECT_EQ(manager.HasChannel(&id), 1);
  EXPECT_EQ(manager.GetChannelCodec(&id), zg::kCodecH264);
  EXPECT_EQ(log.Of("[CFBCEncoderManager] SetEncoderChannel createchannel channelid:7 SUCCEED!"), 1u);
  // Resuming is what starts a channel created paused: EncodeStart was absent from the exact list
  // above and is in the journal afterwards.
  EXPECT_EQ(manager.ResumeChannel(7), 1);
  EXPECT_EQ(log.Of("[CFBCEncoderManager] ResumeChannel channelid:7 SUCCEED!"), 1u);
  EXPECT_TRUE(Journaled("[7] EncodeStart 1"));
}

TEST_F(EncodeManagerTest, GrabModeNoneFailsAfterTenNumberedAttempts) {
  status.SetGrabMode(zg::IFBCGlobalStatus::kGrabNone);
  zeb_test::RuntimeLogDelta log;
  EXPECT_EQ(Create(3), 0);
  // Attempts are numbered from 0, so ten of them end at retry:9 and retry:10 must not appear.
  for (int attempt = 0; attempt < 10; ++attempt) {
    EXPECT_EQ(log.Of("[CFBCEncoderManager] createchannel channelid:3 FAILED! retry:" + std::to_string(attempt)), 1u);
  }
  EXPECT_EQ(log.Of("FAILED! retry:10"), 0u);
  // The retry lines lack the word SetEncoderChannel before createchannel, so this fragment counts
  // only the closing failure line.
  EXPECT_EQ(log.Of("SetEncoderChannel createchannel channelid:3 FAILED!"), 1u);
  EXPECT_EQ(manager.IsChannelSupported(), 0);
  // With no grab mode the attempts fail before the factory is asked, unlike a failing Init, which
  // uses up one encoder per attempt.
  EXPECT_EQ(factory.made.load(), 0);
}

TEST_F(EncodeManagerTest, FailedInitIsRetriedAndLeavesNoChannel) {
  factory.answers.init = 0;
  EXPECT_EQ(Create(4), 0);
  // Each of the ten attempts makes a new encoder, and an equal number released shows that no
  // failed one is kept.
  EXPECT_EQ(factory.made.load(), 10);
  EXPECT_EQ(factory.released.load(), 10);
  const std::int32_t id = 4;
  EXPECT_EQ(manager.HasChannel(&id), 0);
}

TEST_F(EncodeManagerTest, FailedStartOfAnUnpausedChannelRemovesIt) {
  factory.answers.encode_start = 0;
  zeb_test::RuntimeLogDelta log;
  // Passing 0 makes creation go on to EncodeStart. Init has succeeded by then, so the failure is
  // not retried: one encoder is released and no channel remains.
  EXPECT_EQ(Create(5, 0), 0);
  EXPECT_EQ(log.Of("[CFBCEncoderManager] SetEncoderChannel Encode_Start channelid:5 FAILED!"), 1u);
  EXPECT_EQ(factory.released.load(), 1);
  EXPECT_EQ(manager.IsChannelSupported(), 0);
}

TEST_F(EncodeManagerTest, SingleChannelModeHasNoEncoderAndKeepsChannel99) {
  ASSERT_EQ(Create(99), 1);
  ASSERT_EQ(Create(5), 1);
  // Channels 99 and 5 are created before the mode changes, so that the request for 6 finds both.
  // It removes 5 even though 6 itself then fails, while 99 stays.
  status.SetMultiEncoderMode(0);
  status.SetSyncMode(1);
  zeb_test::RuntimeLogDelta log;
  EXPECT_EQ(Create(6), 0);
  // Logged once although creation is tried ten times, as channel 5 is already gone after the first
  // removal.
  EXPECT_EQ(log.Of("CreateChannel in singleChannelMode  Channel Exist Destroy Pre Channel:5"), 1u);
  EXPECT_EQ(log.Of("[CFBCEncodeManagerEx] ##### Encode moudle : Desktop Dx11 Single"), 10u);
  EXPECT_EQ(log.Of("Desktop Dx11 not support Sync us shared single!"), 10u);
  EXPECT_EQ(log.Of("FAILED! retry:"), 10u);
  const std::int32_t kept = 99, removed = 5;
  EXPECT_EQ(manager.HasChannel(&kept), 1);
  EXPECT_EQ(manager.HasChannel(&removed), 0);
}

TEST_F(EncodeManagerTest, MissingChannelsAreSilent) {
  zeb_test::RuntimeLogDelta log;
  const std::int32_t id = 42;
  // The changes answer 1 for a channel that does not exist, so a 1 does not prove that an encoder
  // was reached. SetBitrateControl and the frame rate give 0 instead, and the codec gives -1.
  EXPECT_EQ(manager.DeleteChannel(id), 1);
  EXPECT_EQ(manager.PauseChannel(id), 1);
  EXPECT_EQ(manager.ResumeChannel(id), 1);
  EXPECT_EQ(manager.ModifyBitRate(id, 1, 2), 1);
  EXPECT_EQ(manager.ModifyEncSize(id, 1, 2), 1);
  EXPECT_EQ(manager.ModifyQP(id, nullptr, nullptr), 1);
  EXPECT_EQ(manager.SetBitrateControl(id, 1), 0);
  EXPECT_EQ(manager.GetChannelFps(id), 0);
  EXPECT_EQ(manager.GetChannelCodec(&id), -1);
  EXPECT_EQ(log.Of("[CFBCEncoderManager]"), 0u);
}

TEST_F(EncodeManagerTest, PauseResumeAndChangesReportWhatTheEncoderAnswered) {
  ASSERT_EQ(Create(8), 1);
  factory.answers.pause = 0;
  factory.answers.encode_start = 0;
  factory.answers.modify = 0;
  zeb_test::RuntimeLogDelta log;
  EXPECT_EQ(manager.PauseChannel(8), 0);
  EXPECT_EQ(manager.ResumeChannel(8), 0);
  EXPECT_EQ(manager.ModifyBitRate(8, 900, 1200), 0);
  EXPECT_EQ(manager.ModifyEncSize(8, 1280, 720), 0);
  EXPECT_EQ(manager.ModifyFPS(8, 30), 0);
  EXPECT_EQ(log.Of("SUCCEED!"), 0u);
  EXPECT_EQ(log.Of("[CFBCEncoderManager] PauseChannel channelid:8 FAILED!"), 1u);
  EXPECT_EQ(log.Of("[CFBCEncoderManager] ResumeChannel channelid:8 FAILED!"), 1u);
  // The encoder made earlier follows the new answer, so the same channel now reports success.
  factory.answers.pause = 1;
  EXPECT_EQ(manager.PauseChannel(8), 1);
  EXPECT_EQ(log.Of("[CFBCEncoderManager] PauseChannel channelid:8 SUCCEED!"), 1u);
}

TEST_F(EncodeManagerTest, SessionFrameRateFollowsOnlyInSingleEncoderMode) {
  // Neither -1 nor 12345 names a channel, yet both calls return 1. The session rate stays at 120
  // in the first case and becomes 45 only once multi-encoder mode is off.
  EXPECT_EQ(manager.ModifyFPS(-1, 45), 1);
  EXPECT_EQ(status.GetFrameRate(), 120);
  status.SetMultiEncoderMode(0);
  EXPECT_EQ(manager.ModifyFPS(12345, 45), 1);
  EXPECT_EQ(status.GetFrameRate(), 45);
}

TEST_F(EncodeManagerTest, FrameRatesBelowOneAreRefused) {
  ASSERT_EQ(Create(9), 1);
  status.SetMultiEncoderMode(0);
  status.SetFrameRate(30);
  // Cleared so that an empty journal proves that rates 0 and -3 never reached the encoder.
  factory.journal.Clear();
  EXPECT_EQ(manager.ModifyFPS(9, 0), 0);
  EXPECT_EQ(manager.ModifyFPS(9, -3), 0);
  EXPECT_TRUE(factory.journal.Entries().empty());
  EXPECT_EQ(status.GetFrameRate(), 30);
  // Multi-encoder mode is restored so that the refusal of channel 10 comes from its rate of 0 and
  // not from single-channel mode. The count of 1 is the encoder of channel 9.
  status.SetMultiEncoderMode(1);
  cfg.fps = 0;
  EXPECT_EQ(Create(10), 0);
  EXPECT_EQ(factory.made.load(), 1);
}

TEST_F(EncodeManagerTest, NewChannelsReceiveTheLatestGrabRecord) {
  zg::GrabInfo grab;
  grab.texture_index = 0;
  grab.width = 1920;
  grab.height = 1080;
  // Reported while no channel exists: the manager must keep the record, because channel 11
  // receives 1920x1080 in its Init later.
  EXPECT_EQ(manager.NeedRebuild(&grab), 1);
  ASSERT_EQ(Create(11), 1);
  EXPECT_TRUE(Journaled("[11] Init 11 grab 0 1920x1080"));
  ASSERT_EQ(Create(12), 1);
  grab.width = 1280;
  grab.height = 720;
  factory.journal.Clear();
  manager.NeedRebuild(&grab);
  const std::vector<std::string> want = {"[11] NeedRebuild 1280x720", "[12] NeedRebuild 1280x720"};
  EXPECT_EQ(factory.journal.Entries(), want);
  EXPECT_EQ(manager.IsChannelSupported(), 1);
}

TEST_F(EncodeManagerTest, LookupsActOnTheNamedChannelOnly) {
  ASSERT_EQ(Create(1), 1);
  ASSERT_EQ(Create(2), 1);
  factory.journal.Clear();
  manager.ForceIFrame(2);
  // Channel 3 does not exist, so this call must leave no entry in the journal.
  manager.ForceIFrame(3);
  EXPECT_EQ(manager.SetBitrateControl(1, 0), 1);
  EXPECT_EQ(manager.DeleteChannel(2), 1);
  const std::vector<std::string> want = {"[2] ForceIFrame", "[1] SetBitrateControl 0", "[2] Release"};
  EXPECT_EQ(factory.journal.Entries(), want);
}

}  // namespace
}  // namespace fbc_test
