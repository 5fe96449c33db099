// The transport frame: header bytes, the packer's output and its failure
// paths, and the checks of a received frame.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "protocol/FrameReader.h"
#include "protocol/ProtoPacker.h"
#include "protocol/transLayerHeader.h"
#include "protocol_id_def.pb.h"
#include "sdk_zeb.pb.h"
#include "zeb_indexer.pb.h"
#include "support/hex.h"
#include "support/runtime_log_capture.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using zeb_test::Bytes;
using zeb_test::Hex;
using zeb_test::RuntimeLogLinesWith;
using zeb_test::RuntimeLogPath;

constexpr std::uint32_t kProjFlag = NUX::PROTOCOLS::PROJ_FLAG;

// Builds the three-part frame id. In the frame it fills the last four header bytes: one each for
// link side and major, then two for minor, low byte first.
zg::transLayerId Id(std::uint8_t link_side, std::uint8_t major_id, std::uint16_t minor_id) {
  zg::transLayerId id;
  id.linkSide = link_side;
  id.major = major_id;
  id.minor = minor_id;
  return id;
}

// A message whose serialisation fails the way the test asks: by throwing,
// or by claiming a size beyond what the library serialises.
class FailingMessage : public google::protobuf::Message {
 public:
  enum class Failure { kThrow, kTooLarge };
  FailingMessage(Failure failure, std::string text) : failure_(failure), text_(std::move(text)) {}

  google::protobuf::Message* New(google::protobuf::Arena*) const override {
    return new FailingMessage(failure_, text_);
  }
  bool IsInitialized() const override { return true; }
  size_t ByteSizeLong() const override {
    if (failure_ == Failure::kThrow) throw std::runtime_error(text_);
    // The cast comes before the addition because INT_MAX + 1 would overflow as an int.
    return static_cast<size_t>(INT_MAX) + 1;
  }
  int GetCachedSize() const override { return 0; }

 protected:
  google::protobuf::Metadata GetMetadata() const override {
    // The base class needs a descriptor and reflection, so those of a generated message are
    // borrowed. They describe the layout of that message, so reflection must not be used to reach
    // fields of this object.
    const auto& stand_in = Q9::PROTOCOLS::CloudKick::default_instance();
    return {stand_in.GetDescriptor(), stand_in.GetReflection()};
  }

 private:
  Failure failure_;
  std::string text_;
};

// The packer is shared by the whole process, so the flag is set before each test and put back to
// zero afterwards. The check that the packer starts with flag zero depends on this reset when it
// runs after these tests.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeLogPath();  // open the log before anything is logged
    zg::ProtoPacker::Instance().SetProjFlag(kProjFlag);
  }
  void TearDown() override { zg::ProtoPacker::Instance().SetProjFlag(0); }
};

TEST_F(FrameTest, DefaultHeaderHasVersionOneAndLengthZero) {
  zg::transLayerHeader header;
  // Nonzero values are stored first so that the test shows SetDefaults overwriting them, not just
  // a fresh header being empty.
  header.proj_flag = 7;
  header.length = 9;
  header.SetDefaults();
  std::uint8_t bytes[zg::transLayerHeader::kSize];
  header.WriteTo(bytes);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(bytes), sizeof bytes)),
            "00 00 00 00 01 00 00 00 00 00 00 00 00 00");
}

TEST_F(FrameTest, PacksHeaderThenBodyLittleEndian) {
  Q9::PROTOCOLS::HeartBeat_ZEB2IDX beat;
  beat.set_container_id(300);
  beat.set_start_ts(1);
  ASSERT_EQ(beat.ByteSizeLong(), 5u);

  std::string out;
  // The length field counts header and body together: 14 + 5 = 19, hex 13. In the body, 300 is the
  // varint AC 02.
  zg::ProtoPacker::Instance().Pack(Id(2, 1, 0), &beat, out);
  EXPECT_EQ(Hex(out), "51 55 41 56 01 00 13 00 00 00 02 01 00 00 08 AC 02 10 01");
  EXPECT_EQ(out.substr(0, 4), "QUAV");
}

TEST_F(FrameTest, FramesBeforeInitialisationCarryFlagZero) {
  zg::ProtoPacker::Instance().SetProjFlag(0);
  Q9::PROTOCOLS::HeartBeat_ZEB2IDX beat;
  beat.set_container_id(300);
  beat.set_start_ts(1);
  std::string out;
  zg::ProtoPacker::Instance().Pack(Id(2, 1, 0), &beat, out);
  EXPECT_EQ(Hex(out), "00 00 00 00 01 00 13 00 00 00 02 01 00 00 08 AC 02 10 01");
}

TEST_F(FrameTest, EmptyMessageAndNullMessageGiveTheSameHeaderOnlyFrame) {
  std::string from_null;
  std::string from_empty;
  // A null message is a valid argument and means a frame without a body. The length is then 14,
  // hex 0E, the header alone.
  zg::ProtoPacker::Instance().Pack(Id(3, 0, 0), nullptr, from_null);
  Q9::PROTOCOLS::StartAppStream_R empty;
  zg::ProtoPacker::Instance().Pack(Id(3, 0, 0), &empty, from_empty);
  EXPECT_EQ(Hex(from_null), "51 55 41 56 01 00 0E 00 00 00 03 00 00 00");
  EXPECT_EQ(from_empty, from_null);
}

TEST_F(FrameTest, PackReplacesWhatTheOutputHeldAndWritesBothMinorBytes) {
  std::string out;
  zg::ProtoPacker::Instance().AppendFrame(Id(2, 0, 4), Bytes("08 01"), out);
  ASSERT_EQ(out.size(), 16u);

  // Despite its name, AppendFrame discards the 16 bytes already in the output and leaves just the
  // new 14-byte frame. The minor id 0x1234 shows the low byte going first, as 34 12.
  zg::ProtoPacker::Instance().AppendFrame(Id(3, 10, 0x1234), "", out);
  EXPECT_EQ(Hex(out), "51 55 41 56 01 00 0E 00 00 00 03 0A 34 12");
}

TEST_F(FrameTest, SerialisationExceptionLogsThreeErrorLinesAndLeavesOutputAlone) {
  if (RuntimeLogPath().empty()) GTEST_SKIP() << "runtime log opened elsewhere in this process";
  // The text is unusual on purpose: the log is shared by the process, and counting exactly three
  // lines works only if no other test logs the same words.
  FailingMessage failing(FailingMessage::Failure::kThrow, "boom-7f3a");
  std::string out = "earlier frame";
  zg::ProtoPacker::Instance().Pack(Id(3, 0, 1), &failing, out);
  EXPECT_EQ(out, "earlier frame");

  const auto lines = RuntimeLogLinesWith("!!! SerializeToString Exception:boom-7f3a");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("L:'ERROR'"), std::string::npos) << line;
    EXPECT_NE(line.find("msg:'!!! SerializeToString Exception:boom-7f3a'"), std::string::npos) << line;
  }
}

TEST_F(FrameTest, SerialisationRefusalMakesNoFrame) {
  if (RuntimeLogPath().empty()) GTEST_SKIP() << "runtime log opened elsewhere in this process";
  FailingMessage oversized(FailingMessage::Failure::kTooLarge, "");
  std::string out;
  zg::ProtoPacker::Instance().Pack(Id(3, 0, 1), &oversized, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(RuntimeLogLinesWith("[ProtoPacker::Pack] SerializeToString failed").size(), 1u);
}

TEST_F(FrameTest, PackedFrameReadsBackWithItsIdsAndMessage) {
  Q9::PROTOCOLS::SendTime ping;
  ping.set_type(Q9::PROTOCOLS::SendTime::PING);
  ping.set_ping_time(123456789);
  std::string out;
  zg::ProtoPacker::Instance().Pack(Id(3, 0, 3), &ping, out);

  zg::ReceivedFrame frame;
  ASSERT_EQ(zg::FrameReader::Read(out, kProjFlag, frame), zg::FrameStatus::kOk);
  EXPECT_EQ(frame.header.proj_flag, kProjFlag);
  EXPECT_EQ(frame.header.version, 1);
  EXPECT_EQ(frame.header.length, out.size());
  EXPECT_EQ(frame.header.linkSide, 3);
  EXPECT_EQ(frame.header.major, 0);
  EXPECT_EQ(frame.header.minor, 3);
  Q9::PROTOCOLS::SendTime parsed;
  ASSERT_TRUE(zg::FrameReader::ParseBody(frame, parsed));
  EXPECT_EQ(parsed.SerializeAsString(), ping.SerializeAsString());
}

TEST_F(FrameTest, HeaderOnlyFrameParsesAsMessageWithNoFieldSet) {
  zg::ReceivedFrame frame;
  ASSERT_EQ(zg::FrameReader::Read(Bytes("51 55 41 56 01 00 0E 00 00 00 03 00 03 00"), kProjFlag, frame),
            zg::FrameStatus::kOk);
  EXPECT_EQ(frame.body_size, 0u);
  Q9::PROTOCOLS::SendTime parsed;
  // The value set beforehand must disappear, which shows that parsing an empty body clears the
  // message and does not merge into it.
  parsed.set_ping_time(5);
  ASSERT_TRUE(zg::FrameReader::ParseBody(frame, parsed));
  EXPECT_FALSE(parsed.has_ping_time());
  EXPECT_EQ(parsed.type(), Q9::PROTOCOLS::SendTime::PING);
}

// Each input breaks one rule, so the expected status does not depend on the order of the checks.
// The flag cases have a correct length, and the length cases have the right flag. With a stated
// length of 16, both 15 and 17 bytes are refused.
TEST_F(FrameTest, BadFramesAreRefusedWithTheirReasonAndALogLine) {
  struct Case {
    const char* name;
    std::string bytes;
    zg::FrameStatus status;
    const char* log_text;
  };
  const std::string good_header = "51 55 41 56 01 00 10 00 00 00 02 00 04 00 ";
  const Case cases[] = {
      {"empty", "", zg::FrameStatus::kTooShort, "frame too short: 0 bytes"},
      {"13 bytes", Bytes("51 55 41 56 01 00 0E 00 00 00 02 00 04"), zg::FrameStatus::kTooShort,
       "frame too short: 13 bytes"},
      {"flag", Bytes("51 55 41 57 01 00 10 00 00 00 02 00 04 00 08 01"), zg::FrameStatus::kBadProjFlag,
       "wrong project flag 1463899473"},
      {"flag zero", Bytes("00 00 00 00 01 00 10 00 00 00 02 00 04 00 08 01"), zg::FrameStatus::kBadProjFlag,
       "wrong project flag 0 "},
      {"length above size", Bytes(good_header + "08"), zg::FrameStatus::kBadLength,
       "length field 16 disagrees with the 15 bytes"},
      {"length below size", Bytes(good_header + "08 01 00"), zg::FrameStatus::kBadLength,
       "length field 16 disagrees with the 17 bytes"},
      {"length below header", Bytes("51 55 41 56 01 00 00 00 00 00 02 00 04 00"), zg::FrameStatus::kBadLength,
       "length field 0 disagrees with the 14 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zg::ReceivedFrame frame;
    // A marker value that must survive, showing that a refused frame leaves the caller's output as
    // it was.
    frame.body_size = 99;
    EXPECT_EQ(zg::FrameReader::Read(c.bytes, kProjFlag, frame), c.status);
    EXPECT_EQ(frame.body_size, 99u);
    if (!RuntimeLogPath().empty()) {
      EXPECT_EQ(RuntimeLogLinesWith(std::string("[FrameReader::Read] ") + c.log_text).size(), 1u);
    }
  }
}

TEST_F(FrameTest, ShortFrameIsRefusedBeforeAnyHeaderFieldIsRead) {
  // Only 13 bytes are readable; anything past them must stay untouched.
  zg::transLayerHeader header;
  const std::string bytes = Bytes("51 55 41 56 01 00 0E 00 00 00 02 00 04");
  EXPECT_FALSE(header.ReadFrom(bytes.data(), bytes.size()));
  EXPECT_EQ(header.proj_flag, 0u);
  EXPECT_EQ(header.linkSide, 0);
  // The stated size would be enough here, so it is the null pointer itself that is refused.
  EXPECT_FALSE(header.ReadFrom(nullptr, 14));
}

TEST_F(FrameTest, BodyThatDoesNotParseIsReportedAndLogged) {
  std::string out;
  // Field 2 (ping_time) with a varint cut short.
  zg::ProtoPacker::Instance().AppendFrame(Id(3, 0, 3), Bytes("08 02 10 FF"), out);
  zg::ReceivedFrame frame;
  ASSERT_EQ(zg::FrameReader::Read(out, kProjFlag, frame), zg::FrameStatus::kOk);
  Q9::PROTOCOLS::SendTime parsed;
  EXPECT_FALSE(zg::FrameReader::ParseBody(frame, parsed));
  if (!RuntimeLogPath().empty()) {
    EXPECT_EQ(RuntimeLogLinesWith("[FrameReader::ParseBody] body of frame (3, 0, 3) (4 bytes) does not "
                                  "parse as Q9.PROTOCOLS.SendTime")
                  .size(),
              1u);
  }
}

TEST(ProtoPackerInstance, OneProcessWidePackerStartingWithFlagZero) {
  EXPECT_EQ(&zg::ProtoPacker::Instance(), &zg::ProtoPacker::Instance());
  EXPECT_EQ(zg::ProtoPacker::Instance().GetProjFlag(), 0u);
}

}  // namespace

namespace {

// Under this policy the length is checked only for frames with our flag, and there only as a
// minimum. With 24 bytes and a stated length of 40, our flag gives kBadLength while another flag
// is accepted with a body of 24 - 14 = 10 bytes.
TEST(FrameIndexerPolicyTest, AnyFlagAndLongerFramesAreServedAndRefusalsAreLeftToTheCaller) {
  struct Case {
    const char* name;
    std::string bytes;
    zg::FrameStatus status;
    std::size_t body_size;
  };
  const std::string ten_bytes = "00 00 00 00 00 00 00 00 00 00";
  const Case cases[] = {
      {"13 bytes", Bytes("51 55 41 56 01 00 0E 00 00 00 02 00 04"), zg::FrameStatus::kTooShort, 0},
      {"our flag, exact", Bytes("51 55 41 56 01 00 0E 00 00 00 02 00 04 00"), zg::FrameStatus::kOk, 0},
      {"our flag, longer than its length", Bytes("51 55 41 56 01 00 0E 00 00 00 02 00 04 00 " + ten_bytes),
       zg::FrameStatus::kOk, 10},
      {"our flag, shorter than its length", Bytes("51 55 41 56 01 00 28 00 00 00 02 00 04 00 " + ten_bytes),
       zg::FrameStatus::kBadLength, 0},
      {"another flag, shorter than its length",
       Bytes("51 55 41 57 01 00 28 00 00 00 02 00 04 00 " + ten_bytes), zg::FrameStatus::kOk, 10},
  };
  // The count is taken before the loop because earlier tests may have logged refusals. It must be
  // unchanged afterwards, since this policy writes no log line for a refused frame.
  const std::size_t log_lines = RuntimeLogPath().empty() ? 0 : RuntimeLogLinesWith("[FrameReader::Read]").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zg::ReceivedFrame frame;
    EXPECT_EQ(zg::FrameReader::Read(c.bytes, kProjFlag, zg::FramePolicy::IndexerLink(), frame), c.status);
    EXPECT_EQ(frame.body_size, c.body_size);  // the body is every byte after the header
  }
  if (!RuntimeLogPath().empty()) {
    EXPECT_EQ(RuntimeLogLinesWith("[FrameReader::Read]").size(), log_lines);
  }
}

}  // namespace
