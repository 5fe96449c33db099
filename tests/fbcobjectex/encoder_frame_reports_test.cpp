// What an encoder channel tells about its frames: the logged key-frame lines
// and frame summaries, its settings at set-up, the once-a-second statistics
// (the encode alone, every encoded picture), and the latency test's mark on
// the picture after a tested input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "GSINNER.pb.h"
#include "common/DebugInfoSettings.h"
#include "common/DelayTestInfo.h"
#include "encoder_channel_fixture.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace fbc_test {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSlowSink{300};

class EncoderReportsTest : public EncoderChannelFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    EncoderChannelFixture::SetUp();
    options.runtime_path = ZEB_ENCODER_RECORDING_PATH;
    options.report_interval = milliseconds(40);
    options.report_status = [this](NUX::PROTOCOLS::EncoderStatus& status) {
      std::lock_guard<std::mutex> guard(lock_);
      reports_.push_back(status);
    };
  }
  void TearDown() override {
    EncoderChannelFixture::TearDown();
    zg::DelayTestInfo::Instance().enabled = false;
    zg::DelayTestInfo::Instance().Reset();
    zg::DebugInfoSettings::instance().Set(zg::DebugInfoValues{});
  }

  std::vector<NUX::PROTOCOLS::EncoderStatus> Reports() {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }
  // Waits for a report that counted frames (an empty interval reports the
  // fallback of one frame of 1 ms, with QP 0).
  bool WaitCountedReport() {
    return zeb_test::WaitUntil([&] {
      const auto reports = Reports();
      return std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.avgqp() > 0; });
    });
  }

  RecordingRuntime runtime;
  std::mutex lock_;
  std::vector<NUX::PROTOCOLS::EncoderStatus> reports_;
};

TEST_F(EncoderReportsTest, KeyFramesAndFrameSummariesAreLogged) {
  const zeb_test::RuntimeLogDelta log;
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  channel->ForceIFrame();  // as the start of encoding asks for one
  ASSERT_EQ(Frame(), 1);
  ASSERT_EQ(Frame(), 1);
  EXPECT_EQ(log.Of("[Encoder][1], first frame , force I Frame...."), 1u);
  EXPECT_EQ(log.Of("[Encoder][1], Encoder I Frame"), 1u);
  EXPECT_EQ(log.Of("[Encoder][1],current frame is I frame"), 1u);

  const auto frames = collector.Frames();
  ASSERT_EQ(frames.size(), 2u);
  const std::vector<std::string> summaries = zeb_test::RuntimeLogLinesWith("[Encoder][1] encoderToatalTime: ");
  ASSERT_GE(summaries.size(), 2u);
  const std::regex format(
      R"(\[Encoder\]\[1\] encoderToatalTime: \d{2,} ms \( prepare: \d{2,} ms , scale: \d{2,} ms , )"
      R"(encodeDelay: \d{2,} ms, memcpy: \d{2,} ms , send: \d{2,} ms ,resolution: 64x48, )"
      R"(frameType = (I|P) Frame, frameSize: (\d+) Byte\)\(Only the first 10s\))");
  const std::string* last_two[] = {&summaries[summaries.size() - 2], &summaries.back()};
  for (int i = 0; i < 2; ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*last_two[i], match, format)) << *last_two[i];
    EXPECT_EQ(match[1].str(), i == 0 ? "I" : "P");
    EXPECT_EQ(match[2].str(), std::to_string(frames[i].bytes.size()));
  }

  // With video saving on, every summary is logged, without the 10 s mark.
  zg::DebugInfoValues switches;
  switches.save_video = 1;
  zg::DebugInfoSettings::instance().Set(switches);
  ASSERT_EQ(Frame(), 1);
  const std::string newest = zeb_test::RuntimeLogLinesWith("[Encoder][1] encoderToatalTime: ").back();
  EXPECT_EQ(newest.find("(Only the first 10s)"), std::string::npos) << newest;
  EXPECT_NE(newest.find("frameType = P Frame"), std::string::npos) << newest;
}

// The operators' timing lines of a frame whose picture is stretched (the
// capture is larger than the channel): the encoder's four parts, the
// scaler's three steps and its draw, and the end of the stretch, one each,
// at info level. They follow the frame summary's rule: the first 10 s, then
// only with video saving on.
// A GOP of 1 on the real codec: every frame is a key frame, and the key-frame
// line, a line per frame now, comes at most once a second with the count.
using KeyFrameLineTest = EncoderChannelFixture;
TEST_F(KeyFrameLineTest, AGopOfOneMakesEveryFrameAKeyFrameWithAPacedLine) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  const zeb_test::RuntimeLogDelta log;
  zg::EncoderChannelCfg cfg = ChannelCfg(zg::kCodecH264, 64, 48);
  cfg.gop = 1;
  ASSERT_EQ(Open(cfg), 1);
  // At 30 fps the 31st frame is a second after the first.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(Frame(), 1);
  const auto frames = collector.Frames();
  ASSERT_EQ(frames.size(), 31u);
  for (const DeliveredFrame& frame : frames) EXPECT_EQ(frame.info.frame_type, zg::kFrameTypeKey);
  EXPECT_EQ(log.Of("[Encoder][1],current frame is I frame"), 2u);
  EXPECT_EQ(log.Of("[Encoder][1],current frame is I frame (30 key frames since the last line)"), 1u);
}

TEST_F(EncoderReportsTest, TheTimingLinesOfAFrameFollowTheSummary) {
  const std::vector<std::string> timing_lines = {
      R"(\[x\] part1: pre scale, time =  \d+)", R"(\[x\] part2: stretch, time = \d+)",
      R"(\[x\] part3: pre encode, time = \d+)", R"(\[x\] part4: encoder time, time = \d+)",
      R"(\[x\] S0 = \d+)", R"(\[x\] S1 = \d+)", R"(\[x\] S2 = \d+)", R"(S ---- M ,\d+,\d+ , \d+,\d+)",
      R"(\[x\] S end = \d+)"};
  const auto lines_now = [] {
    std::vector<std::string> lines;
    std::istringstream log(zeb_test::RuntimeLogNow());
    for (std::string line; std::getline(log, line);) {
      if (line.find("msg:'[x] ") != std::string::npos || line.find("msg:'S ---- M ,") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  std::size_t before = lines_now().size();
  ASSERT_EQ(Frame(), 1);
  std::vector<std::string> lines = lines_now();
  ASSERT_EQ(lines.size(), before + timing_lines.size());
  const std::vector<std::string> written(lines.end() - static_cast<std::ptrdiff_t>(timing_lines.size()), lines.end());
  for (const std::string& pattern : timing_lines) {
    const std::regex line(R"(L:'INFO '.*msg:')" + pattern + "'");
    EXPECT_EQ(std::count_if(written.begin(), written.end(),
                            [&](const std::string& text) { return std::regex_search(text, line); }),
              1)
        << pattern;
  }

  clock.Advance(std::chrono::seconds(10));
  before = lines_now().size();
  ASSERT_EQ(Frame(), 1);
  EXPECT_EQ(lines_now().size(), before);
  // A clock set back does not open the window again.
  clock.Advance(-std::chrono::seconds(15));
  ASSERT_EQ(Frame(), 1);
  EXPECT_EQ(lines_now().size(), before);

  zg::DebugInfoValues switches;
  switches.save_video = 1;
  zg::DebugInfoSettings::instance().Set(switches);
  ASSERT_EQ(Frame(), 1);
  EXPECT_EQ(lines_now().size(), before + timing_lines.size());
}

TEST_F(EncoderReportsTest, TheSettingsInForceAreLoggedAtSetUp) {
  const std::string marker = "[Encoder][1],PresetEncode Values:";
  const std::size_t earlier = zeb_test::RuntimeLogLinesWith(marker).size();  // other channels of this process
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecHevc, 64, 48)), 1);
  std::vector<std::string> lines = zeb_test::RuntimeLogLinesWith(marker);
  ASSERT_EQ(lines.size(), earlier + 1);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(earlier));
  const char* labels[] = {
      "profileGUID:", "version:", "frameFieldMode:", "gopLength:4294967295", "averageBitRate:800000",
      "maxBitRate1000000", "constQP:", "enableAQ:", "enableInitialRCQP:", "enableMaxQP:", "enableMinQP:",
      "initialRCQP:", "maxQP:", "minQP:", "rateControlMode:", "vbvBufferSize:", "vbvInitialDelay:",
      "rcParams.version:", "chromaFormatIDC:1", "disableSPSPPS:0", "enableConstrainedEncoding:",
      "enableIntraRefresh:", "enableLTR:", "enableStereoMVC:", "enableVFR:", "entropyCodingMode:", "fmoMode:",
      "hierarchicalBFrames:", "hierarchicalPFrames:", "idrPeriod:", "intraRefreshPeriod:", "intraRefreshCnt:",
      "level:", "ltrNumFrames:", "ltrTrustMode:", "maxNumRefFrames:", "numTemporalLayers:", "maxTemporalLayers:",
      "repeatSPSPPS:"};
  for (const char* label : labels) EXPECT_NE(lines[0].find(label), std::string::npos) << label;
}

// The once-a-second figures also go to the big-data log as "encoder"
// records, each figure as decimal text.
TEST_F(EncoderReportsTest, TheFiguresAreEncoderRecordsOfTheBigDataLog) {
  ASSERT_FALSE(zeb_test::BigDataLogPath().empty());
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(), 1);
  ASSERT_TRUE(WaitCountedReport());
  const std::regex decimal(R"(\d+)");
  const auto counted = [&](const Json::Value& record) {
    return record["qp"].isString() && std::regex_match(record["qp"].asString(), decimal) &&
           record["qp"].asString() != "0";
  };
  Json::Value record;
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    const std::vector<Json::Value> records = zeb_test::BigDataRecordsWithIndex("encoder");
    const auto found = std::find_if(records.rbegin(), records.rend(), counted);
    if (found == records.rend()) return false;
    record = *found;
    return true;
  }));
  EXPECT_EQ(record["resolution"].asString(), "64*48");
  for (const char* figure : {"fps", "enc_time", "bit_rate", "max_enc_time", "min_enc_time", "max_qp", "min_qp",
                             "max_frame_size"}) {
    ASSERT_TRUE(record[figure].isString()) << figure;
    EXPECT_TRUE(std::regex_match(record[figure].asString(), decimal)) << figure << ": " << record[figure].asString();
  }
  EXPECT_NE(record["max_frame_size"].asString(), "0");
}

// A sink that takes long (the RTC engine behind it) does not count as encode
// time: the time ends when the bitstream lock returns.
TEST_F(EncoderReportsTest, EncodeTimeLeavesOutTheSink) {
  sink.callback = [](void* user, const zg::EncodedFrameInfo& info) {
    std::this_thread::sleep_for(kSlowSink);
    FrameCollector::OnFrame(user, info);
  };
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(), 1);
  ASSERT_TRUE(WaitCountedReport());
  for (const auto& report : Reports()) EXPECT_LT(report.enctime(), kSlowSink.count());
}

// A picture that is encoded but cannot be delivered (larger than the sink
// takes) still counts in the statistics.
TEST_F(EncoderReportsTest, EveryEncodedPictureCountsDeliveredOrNot) {
  options.max_frame_bytes = 4;
  options.report_interval = milliseconds(1000);
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(collector.Count(), 0u);
  // Ten pictures in one or two seconds; an interval without any reports 1.
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    const auto reports = Reports();
    return std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.fps() >= 5; });
  }));
}

// Latency test on, and a tested press went to the injection library: the
// next picture carries the user-data SEI (its UUID, the player's time stamp,
// ",", the encoder's start), the encoder's "[DELAY]" lines are logged and the
// time stamps start over; the pictures before and after carry none.
TEST_F(EncoderReportsTest, TheLatencyTestMarksOnePictureAfterATestedInput) {
  options.runtime_path = ZEB_ENCODER_RUNTIME_PATH;  // x264: the SEI in the bytes
  ASSERT_EQ(Open(ChannelCfg(zg::kCodecH264, 64, 48)), 1);
  zg::DelayTestInfo& test = zg::DelayTestInfo::Instance();
  test.sent_to_driver_timestamp = zg::DelayTestInfo::NowMs();
  ASSERT_EQ(Frame(), 1);  // the test is off
  test.enabled = true;
  test.sent_to_driver_timestamp = 0;
  ASSERT_EQ(Frame(), 1);  // on, but no tested input yet
  const zeb_test::RuntimeLogDelta log;
  test.client_timestamp = 1700000000123;
  const std::uint64_t sent = zg::DelayTestInfo::NowMs();
  test.sent_to_driver_timestamp = sent;
  ASSERT_EQ(Frame(), 1);
  ASSERT_EQ(Frame(), 1);

  const std::string uuid("\xB6\xCF\xED\x4C\x33\xD8\x37\x32\x97\xF9\x37\x61\x87\x11\xF0\x63", 16);
  const auto frames = collector.Frames();
  ASSERT_EQ(frames.size(), 4u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string bytes(frames[i].bytes.begin(), frames[i].bytes.end());
    const std::size_t at = bytes.find(uuid);
    ASSERT_EQ(at != std::string::npos, i == 2) << "frame " << i;
    if (i != 2) continue;
    std::smatch match;
    const std::string after = bytes.substr(at + uuid.size());
    ASSERT_TRUE(std::regex_search(after, match, std::regex(R"(^1700000000123,(\d+))"))) << after;
    EXPECT_GE(std::stoull(match[1].str()), sent);
  }
  for (const char* line : {"[DELAY] start encoder timestamp = ", "[DELAY] start encoder - send to sys = ",
                           "[DELAY] end encoder timestamp = ", "[DELAY] total encoder time = ",
                           "[DELAY] sent to rtc timestamp = "}) {
    EXPECT_EQ(log.Of(line), 1u) << line;
  }
  EXPECT_TRUE(test.enabled.load());
  EXPECT_EQ(test.client_timestamp.load(), 0u);
  EXPECT_EQ(test.sent_to_driver_timestamp.load(), 0u);
  EXPECT_EQ(test.end_encoder_timestamp.load(), 0u);
  EXPECT_EQ(test.sent_to_rtc_timestamp.load(), 0u);
}

}  // namespace
}  // namespace fbc_test
