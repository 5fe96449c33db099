// webrtcbin's statistics as the agent reads them: entries keyed by "index",
// the video's kind found by its SSRC, bit rates from the bytes sent between
// two reports, loss and round trip from the peer's receiver report, and the
// engine's own estimate and sender delay.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "ClientBusinessHandler/RtcStatsReport.h"
#include "libs/rtc_engine/GstStatsJson.h"
#include "sdk_zeb.pb.h"

namespace {

// The caller owns the returned structure and normally passes it to Add, which frees it. The type
// is stored under its own enum GType, not as a plain integer.
GstStructure* Entry(GstWebRTCStatsType type, const char* id) {
  return gst_structure_new("stats", "type", GST_TYPE_WEBRTC_STATS_TYPE, type, "id", G_TYPE_STRING, id, nullptr);
}

// Takes ownership of entry. Setting a boxed field copies the structure, so the original has to be
// freed here or it would leak; the caller must not touch it afterwards.
void Add(GstStructure* all, GstStructure* entry) {
  const std::string id = gst_structure_get_string(entry, "id");
  gst_structure_set(all, id.c_str(), GST_TYPE_STRUCTURE, entry, nullptr);
  gst_structure_free(entry);
}

// The shape webrtcbin 1.22 reports, including its outbound video entry that
// names the audio codec in "codec-id".
GstStructure* Stats(guint64 video_bytes) {
  // Has to come before the first structure is built. Calling it again is harmless, so tests may
  // also call it themselves.
  gst_init(nullptr, nullptr);
  GstStructure* all = gst_structure_new_empty("application/x-webrtc-stats");
  GstStructure* video_codec = Entry(GST_WEBRTC_STATS_CODEC, "codec-video");
  // SSRC 10 is shared with "out-video" below, whose "codec-id" names the audio codec instead. The
  // expected kind "video" therefore comes out only if the entries are matched by SSRC.
  gst_structure_set(video_codec, "ssrc", G_TYPE_UINT, 10u, "clock-rate", G_TYPE_UINT, 90000u, nullptr);
  Add(all, video_codec);
  GstStructure* audio_codec = Entry(GST_WEBRTC_STATS_CODEC, "codec-audio");
  gst_structure_set(audio_codec, "ssrc", G_TYPE_UINT, 20u, "clock-rate", G_TYPE_UINT, 48000u, nullptr);
  Add(all, audio_codec);
  GstStructure* video = Entry(GST_WEBRTC_STATS_OUTBOUND_RTP, "out-video");
  // The "remote-id" names the entry that holds this stream's loss and round trip. Only the byte
  // count varies between calls, so two calls give two successive reports of one stream.
  gst_structure_set(video, "ssrc", G_TYPE_UINT, 10u, "codec-id", G_TYPE_STRING, "codec-audio", "bytes-sent",
                    G_TYPE_UINT64, video_bytes, "remote-id", G_TYPE_STRING, "remote-video", nullptr);
  Add(all, video);
  GstStructure* audio = Entry(GST_WEBRTC_STATS_OUTBOUND_RTP, "out-audio");
  gst_structure_set(audio, "ssrc", G_TYPE_UINT, 20u, "codec-id", G_TYPE_STRING, "codec-audio", "bytes-sent",
                    G_TYPE_UINT64, guint64{500}, nullptr);
  Add(all, audio);
  GstStructure* remote = Entry(GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "remote-video");
  // The loss is a fraction and the round trip is in seconds: 0.25 is expected back as 25.0 percent
  // and 0.012 as 12 ms.
  gst_structure_set(remote, "fraction-lost", G_TYPE_DOUBLE, 0.25, "round-trip-time", G_TYPE_DOUBLE, 0.012, nullptr);
  Add(all, remote);
  // The pair has no round trip of its own, so the 12 ms expected on it must come from the remote
  // entry.
  Add(all, Entry(GST_WEBRTC_STATS_CANDIDATE_PAIR, "pair"));
  return all;
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a function
// that returns one. After a parse error the test goes on with whatever value holds.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// The result refers into entries, which must outlive it. An unknown id yields a static null value,
// whose members read as an empty string or zero, so a lookup can be chained without a check.
const Json::Value& ById(const Json::Value& entries, const std::string& id) {
  for (const Json::Value& entry : entries) {
    if (entry["id"].asString() == id) return entry;
  }
  static const Json::Value none;
  return none;
}

TEST(GstStatsJson, EntriesCarryTheFiguresTheAgentReads) {
  jq::GstStatsJson converter;
  GstStructure* first = Stats(1000);
  GstStructure* second = Stats(126000);
  // Both reports go through one converter, because a bit rate needs the earlier byte count. They
  // are 1000 ms apart and 126000 - 1000 = 125000 bytes, which makes 1000000 bit/s.
  const Json::Value before = Parse(converter.Convert(*first, 5000));
  jq::SendFigures send;
  send.bwe_bps = 1850000;
  send.sender_delay_ms = 3;
  const Json::Value after = Parse(converter.Convert(*second, 6000, send));
  gst_structure_free(first);
  gst_structure_free(second);

  ASSERT_TRUE(after.isArray());
  EXPECT_EQ(ById(after, "out-video")["index"].asString(), "out-rtp");
  EXPECT_EQ(ById(after, "out-video")["kind"].asString(), "video");
  EXPECT_EQ(ById(after, "out-audio")["kind"].asString(), "audio");
  EXPECT_EQ(ById(after, "codec-video")["index"].asString(), "codec");
  EXPECT_EQ(ById(after, "remote-video")["index"].asString(), "remote-inbound-rtp");
  EXPECT_EQ(ById(before, "out-video")["mediaBitrate"].asDouble(), 0.0);  // no earlier report
  EXPECT_DOUBLE_EQ(ById(after, "out-video")["mediaBitrate"].asDouble(), 125000 * 8.0);
  EXPECT_DOUBLE_EQ(ById(after, "out-video")["fractionLost"].asDouble(), 25.0);
  EXPECT_EQ(ById(after, "pair")["rttMs"].asInt(), 12);

  // And the agent's reader takes them as they stand.
  Q9::PROTOCOLS::ServerStatisticReport report;
  // The reader gets the converted entries unchanged, so this checks that both sides agree on names
  // and units: 25.0 percent becomes 25, and 1850000 bit/s becomes 1850 kbit/s.
  Zephorama::GAMESERVER::FillServerReport(after, {}, report);
  EXPECT_EQ(report.rtt(), 12u);
  EXPECT_EQ(report.lossrate(), 25u);
  EXPECT_EQ(report.fec_protect(), 0u);
  EXPECT_EQ(report.bwe_kbps(), 1850u);
  EXPECT_EQ(report.sender_ms(), 3u);
  // Video() keeps the loss as a fraction, whereas the JSON holds a percentage.
  EXPECT_EQ(converter.Video().fraction_lost, 0.25);
  EXPECT_EQ(converter.Video().rtt_ms, 12);
}

TEST(GstStatsJson, RoundTripWithoutACandidatePairGetsOneOfItsOwn) {
  gst_init(nullptr, nullptr);
  GstStructure* all = Stats(1000);
  gst_structure_remove_field(all, "pair");
  // A temporary converter is enough here, since the round trip needs no earlier report.
  const Json::Value entries = Parse(jq::GstStatsJson().Convert(*all, 0));
  gst_structure_free(all);
  int pairs = 0;
  // Counting the pairs catches both a missing entry and a duplicate one.
  for (const Json::Value& entry : entries) {
    if (entry["index"].asString() != "candidate-pair") continue;
    ++pairs;
    EXPECT_EQ(entry["rttMs"].asInt(), 12);
  }
  EXPECT_EQ(pairs, 1);
}

}  // namespace
