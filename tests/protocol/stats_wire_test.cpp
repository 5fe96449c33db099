// Wire form of the bandwidth and WebRTC statistics records (proto3): zero
// values are not written, strings must be valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "JSON_DATA.pb.h"
#include "schema_set_wire.h"

namespace {

using namespace NUX::PROTOCOLS;
using zeb_schema_test::Bytes;
using zeb_schema_test::Hex;
using zeb_schema_test::ProtobufLogCapture;

// Substring match over the captured protobuf log lines, so a test can name just the field and not
// depend on the library's full wording.
bool AnyLineMentions(const std::string& text) {
  for (const auto& line : ProtobufLogCapture::Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(StatsWire, ZeroValuesAndEmptyStringsAreNotWritten) {
  BandwidthReportInfo report;
  report.set_gs_id(0);
  report.set_cid("");
  report.set_timestamp(0);
  // The setters ran, yet without explicit presence a scalar equal to its default leaves no trace:
  // a reader can't tell a set 0 from an unset field.
  EXPECT_EQ(report.ByteSizeLong(), 0u);
  WebRTCPeerStat peer;
  peer.set_elapse_time(0);
  peer.set_gs_info("");
  EXPECT_EQ(peer.SerializeAsString(), "");
  EXPECT_EQ(GetWebRTCPeerStat().SerializeAsString(), "");
}

TEST(StatsWire, GoldenBytesOfLikeNamedFieldsOfDifferentTypes) {
  struct Case {
    std::string actual;
    const char* expected;
  };
  // Each tag byte is field number * 8 + wire type. The string cid is field 4, type 2: 4 * 8 + 2 =
  // 0x22, then length 1 and '7' (0x37). The numeric cid is field 1, type 0: 0x08. Fixed-width
  // values follow little-endian, so 1.0 ends in F0 3F.
  BandwidthReportInfo report;
  report.set_cid("7");
  WebRTCPeerStat peer;
  peer.set_cid(7);
  BandwidthItem doubles;
  doubles.set_tx_bw(1.0);
  BandwidthItem floats;
  floats.set_max_bitrate(1.0f);
  WebRTCMetricsItemFloat fmetric;
  fmetric.set_avg_value(-2.0f);
  WebRTCMetricsItemInt imetric;
  // A negative int varint is sign-extended to 64 bits first, so -2 takes ten bytes, where the
  // float form takes four.
  imetric.set_avg_value(-2);
  const Case cases[] = {
      {report.SerializeAsString(), "22 01 37"},
      {peer.SerializeAsString(), "08 07"},
      {doubles.SerializeAsString(), "39 00 00 00 00 00 00 F0 3F"},
      {floats.SerializeAsString(), "7D 00 00 80 3F"},
      {fmetric.SerializeAsString(), "1D 00 00 00 C0"},
      {imetric.SerializeAsString(), "18 FE FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.actual), c.expected);
}

TEST(StatsWire, PresentEmptySubMessageIsWrittenAndReadBack) {
  BandwidthReportInfo report;
  // The mutable accessor alone makes the sub-message present; nothing is set in it. Presence is
  // tracked for messages, so tag 5A (field 11) goes out with length 0.
  report.mutable_total_bandwidth();
  EXPECT_EQ(Hex(report.SerializeAsString()), "5A 00");
  BandwidthReportInfo back;
  ASSERT_TRUE(back.ParseFromString(Bytes("5A 00")));
  EXPECT_TRUE(back.has_total_bandwidth());
  EXPECT_FALSE(back.has_video_bandwidth());

  WebRTCPeerStat peer;
  peer.mutable_video_stat()->mutable_core_metrics()->mutable_qp_avg();
  // Lengths nest: 42 04 wraps 1A 02, which wraps 62 00, the empty innermost message.
  EXPECT_EQ(Hex(peer.SerializeAsString()), "42 04 1A 02 62 00");
  WebRTCPeerStat peer_back;
  ASSERT_TRUE(peer_back.ParseFromString(peer.SerializeAsString()));
  EXPECT_TRUE(peer_back.video_stat().core_metrics().has_qp_avg());
  EXPECT_FALSE(peer_back.video_stat().has_frame_statistic());
}

TEST(StatsWire, InvalidUtf8FailsTheParseWithAnErrorLine) {
  struct Case {
    const char* wire;
    const char* field;
  };
  // C3 needs a continuation byte and 28 is none; FF and FE never occur in UTF-8; 80 is a
  // continuation byte with no lead. The second case sits inside field 11 of the report, and the
  // error names the nested message that declares the field.
  const Case cases[] = {
      {"22 02 C3 28", "NUX.PROTOCOLS.BandwidthReportInfo.cid"},
      {"5A 04 22 02 FF FE", "NUX.PROTOCOLS.BandwidthItem.codec"},
      {"32 01 80", "NUX.PROTOCOLS.WebRTCPeerStat.gs_info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    ProtobufLogCapture log;
    BandwidthReportInfo report;
    WebRTCPeerStat peer;
    const std::string wire = Bytes(c.wire);
    const bool ok = std::string(c.field).find("WebRTCPeerStat") != std::string::npos
                        ? peer.ParseFromString(wire)
                        : report.ParseFromString(wire);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(AnyLineMentions(c.field));
  }
  // Valid multi-byte UTF-8 passes.
  BandwidthReportInfo fine;
  ASSERT_TRUE(fine.ParseFromString(Bytes("22 03 E4 B8 AD")));
  EXPECT_EQ(fine.cid(), "\xE4\xB8\xAD");
}

TEST(StatsWire, InvalidUtf8IsWrittenAsItIsWithAnErrorLine) {
  ProtobufLogCapture log;
  BandwidthItem item;
  item.set_codec(std::string("\xFF", 1));
  // Unlike parsing, serializing doesn't fail on bad UTF-8: the byte goes out and just the log
  // tells of it.
  EXPECT_EQ(Hex(item.SerializeAsString()), "22 01 FF");
  EXPECT_TRUE(AnyLineMentions("NUX.PROTOCOLS.BandwidthItem.codec"));
}

TEST(StatsWire, UnknownFieldsSurviveARoundTrip) {
  // Field 99 (varint) is not declared in the peer report.
  const std::string wire = Bytes("08 07 98 06 05");
  WebRTCPeerStat peer;
  ASSERT_TRUE(peer.ParseFromString(wire));
  EXPECT_EQ(peer.cid(), 7u);
  // 98 06 is the tag 99 * 8 + 0 = 792 as a varint. Unknown fields are written after the known
  // ones, so the bytes match because field 99 already came last.
  EXPECT_EQ(Hex(peer.SerializeAsString()), Hex(wire));
}

}  // namespace
