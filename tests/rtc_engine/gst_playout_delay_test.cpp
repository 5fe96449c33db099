// The playout-delay header extension: the offer's caps name it under a free
// id, the answer's video section decides the id, and every RTP packet that
// passes the writer (alone or in a list) carries min = max = 0 beside the
// extensions it already had, its payload untouched.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/rtc_engine/GstPlayoutDelay.h"
#include "libs/rtc_engine/GstTransportFeedback.h"

namespace {

// Tests the code that puts the playout-delay header extension into RTP packets, at three levels.
// Helpers build small packets whose contents are known, and the first tests call the writer on one
// packet and compare the bytes it leaves. A live appsrc to appsink pipeline then carries packets
// past the writer on a pad, while the test changes the shared atomic id that switches it on. The
// last tests cover negotiation: the id taken from an answer's SDP, and the id put into the offer's
// caps.
constexpr char kUri[] = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// Must differ from 3, which PacketWithSequenceExtension uses, or Look could not tell the two
// elements apart.
constexpr int kId = 5;
const std::vector<guint8> kPayload = {0x7c, 0x85, 0x01, 0x02, 0x03, 0x04, 0x05};

// Copies across all memories of the buffer, so a packet compares the same whether header and
// payload share a memory or not.
std::vector<guint8> Bytes(GstBuffer* buffer) {
  std::vector<guint8> bytes(gst_buffer_get_size(buffer));
  gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  return bytes;
}

// An RTP packet as a payloader makes it: the header in one memory, the
// payload appended in another.
GstBuffer* Packet() {
  // No payload, padding or contributing sources: the allocation is the bare 12-byte header.
  GstBuffer* packet = gst_rtp_buffer_new_allocate(0, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  gst_rtp_buffer_set_seq(&rtp, 1000);
  gst_rtp_buffer_set_ssrc(&rtp, 0x11223344);
  gst_rtp_buffer_unmap(&rtp);
  // The append takes over both buffers, so only the returned pointer may be used afterwards. The
  // RTP mapping has to end before the buffer changes.
  return gst_buffer_append(packet, gst_buffer_new_memdup(kPayload.data(), kPayload.size()));
}

// The same with a one-byte extension (id 3, two bytes, as the
// transport-wide sequence number) already in it.
GstBuffer* PacketWithSequenceExtension() {
  GstBuffer* packet = Packet();
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp);
  const guint8 sequence[2] = {0x12, 0x34};
  EXPECT_TRUE(gst_rtp_buffer_add_extension_onebyte_header(&rtp, 3, sequence, sizeof sequence));
  gst_rtp_buffer_unmap(&rtp);
  return packet;
}

// An empty optional means the packet has no element under that id, which differs from an element
// with no bytes.
struct Seen {
  std::optional<std::vector<guint8>> delay;     // the extension's bytes under kId
  std::optional<std::vector<guint8>> sequence;  // under id 3
  std::vector<guint8> payload;
};

// Copies all it reports before the unmap, because the pointers RTP mapping hands out end with it.
// The caller keeps its reference to the packet.
Seen Look(GstBuffer* packet) {
  Seen seen;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  EXPECT_TRUE(gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp));
  auto extension = [&rtp](int id) -> std::optional<std::vector<guint8>> {
    gpointer data = nullptr;
    guint size = 0;
    if (!gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(id), 0, &data, &size)) return {};
    const auto* bytes = static_cast<const guint8*>(data);
    return std::vector<guint8>(bytes, bytes + size);
  };
  seen.delay = extension(kId);
  seen.sequence = extension(3);
  const auto* payload = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
  seen.payload.assign(payload, payload + gst_rtp_buffer_get_payload_len(&rtp));
  gst_rtp_buffer_unmap(&rtp);
  return seen;
}

TEST(GstPlayoutDelay, APacketGetsTheExtensionWithNoDelayInItsWireForm) {
  gst_init(nullptr, nullptr);
  GstBuffer* packet = Packet();
  ASSERT_EQ(jq::AddPlayoutDelay(*packet, kId), jq::PlayoutDelayWrite::kWritten);
  // The expected element byte below is (5 << 4) | 2 = 0x52: the low four bits hold the length
  // minus one, so three bytes are written as 2. The total is 12 + 8 + 7 = 27 bytes.
  const std::vector<guint8> bytes = Bytes(packet);
  // The extension bit, then after the 12-byte header: the one-byte profile
  // (0xBEDE), one 32-bit word, the element (id 5, three bytes) and 24 bits
  // of zero: min and max delay 0.
  ASSERT_EQ(bytes.size(), 12u + 8u + kPayload.size());
  EXPECT_EQ(bytes[0] & 0x10, 0x10);
  EXPECT_EQ(std::vector<guint8>(bytes.begin() + 12, bytes.begin() + 20),
            (std::vector<guint8>{0xBE, 0xDE, 0x00, 0x01, (kId << 4) | 2, 0x00, 0x00, 0x00}));
  EXPECT_EQ(std::vector<guint8>(bytes.begin() + 20, bytes.end()), kPayload);
  // A second write must find the element by its id and add nothing, so a packet that meets the
  // writer twice does not grow.
  EXPECT_EQ(jq::AddPlayoutDelay(*packet, kId), jq::PlayoutDelayWrite::kAlreadyThere);
  EXPECT_EQ(Bytes(packet).size(), bytes.size());
  gst_buffer_unref(packet);
}

TEST(GstPlayoutDelay, APacketKeepsTheExtensionsItHadAndOneItCannotJoinIsLeftAlone) {
  gst_init(nullptr, nullptr);
  GstBuffer* packet = PacketWithSequenceExtension();
  // The sequence element takes 3 bytes and the delay element 4, 7 in all, so the extension no
  // longer fits the single 32-bit word it had and needs a second.
  ASSERT_EQ(jq::AddPlayoutDelay(*packet, kId), jq::PlayoutDelayWrite::kWritten);
  const Seen seen = Look(packet);
  EXPECT_EQ(seen.delay, (std::vector<guint8>{0, 0, 0}));
  EXPECT_EQ(seen.sequence, (std::vector<guint8>{0x12, 0x34}));
  EXPECT_EQ(seen.payload, kPayload);
  gst_buffer_unref(packet);

  // Two-byte element headers (profile 0x100x) cannot take a one-byte element.
  GstBuffer* two_byte = Packet();
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(two_byte, GST_MAP_READWRITE, &rtp);
  const guint8 data[2] = {0xAA, 0xBB};
  ASSERT_TRUE(gst_rtp_buffer_add_extension_twobytes_header(&rtp, 0, 7, data, sizeof data));
  gst_rtp_buffer_unmap(&rtp);
  // The whole packet is kept for comparison, so a refusal that had already changed the header or
  // the extension length would show.
  const std::vector<guint8> before = Bytes(two_byte);
  EXPECT_EQ(jq::AddPlayoutDelay(*two_byte, kId), jq::PlayoutDelayWrite::kNotWritten);
  EXPECT_EQ(Bytes(two_byte), before);
  gst_buffer_unref(two_byte);

  // Four bytes are fewer than the fixed 12-byte header, and the first one, 0x7c, has version bits
  // 01 where RTP needs 10.
  GstBuffer* not_rtp = gst_buffer_new_memdup(kPayload.data(), 4);
  EXPECT_EQ(jq::AddPlayoutDelay(*not_rtp, kId), jq::PlayoutDelayWrite::kNotWritten);
  gst_buffer_unref(not_rtp);
}

// appsrc ! appsink with the writer on the source's pad: what the sink gets
// is what the peer would.
class PlayoutDelayPipeline {
 public:
  explicit PlayoutDelayPipeline(std::shared_ptr<std::atomic<int>> id) {
    pipeline_ = gst_parse_launch(
        "appsrc name=src is-live=true format=time caps=application/x-rtp,media=video,clock-rate=90000,"
        "encoding-name=H264,payload=96 ! appsink name=sink sync=false buffer-list=true",
        nullptr);
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    GstPad* pad = gst_element_get_static_pad(src_, "src");
    // The writer goes on the pad before the pipeline plays, so no packet can pass ahead of it. The
    // id is shared with the test, which may change it while packets flow.
    jq::WritePlayoutDelay(*pad, std::move(id));
    gst_object_unref(pad);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~PlayoutDelayPipeline() {
    // Elements must reach the NULL state before their last reference goes; this also stops the
    // streaming threads.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }

  // The packets that come out for the packets pushed (one list when
  // `as_list`), as their bytes.
  std::vector<std::vector<guint8>> Through(const std::vector<GstBuffer*>& packets, bool as_list) {
    // Either push takes over the packets, so the caller must not touch or unref them afterwards.
    if (as_list) {
      GstBufferList* list = gst_buffer_list_new();
      for (GstBuffer* packet : packets) gst_buffer_list_add(list, packet);
      EXPECT_EQ(gst_app_src_push_buffer_list(GST_APP_SRC(src_), list), GST_FLOW_OK);
    } else {
      for (GstBuffer* packet : packets) EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), packet), GST_FLOW_OK);
    }
    std::vector<std::vector<guint8>> out;
    // Counts packets, not samples: three packets in one list may arrive with a single pull. The
    // bound on pulls ends the loop even if a sample carries nothing.
    for (int pulls = 0; out.size() < packets.size() && pulls < static_cast<int>(packets.size()); ++pulls) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 30 * GST_SECOND);
      // A timeout gives a short result, which the caller's comparison reports, instead of a hang.
      if (sample == nullptr) break;
      // The list and its buffers belong to the sample, so their bytes are copied before it is
      // released.
      if (GstBufferList* list = gst_sample_get_buffer_list(sample)) {
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) out.push_back(Bytes(gst_buffer_list_get(list, i)));
      } else if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
        out.push_back(Bytes(buffer));
      }
      gst_sample_unref(sample);
    }
    return out;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
};

Seen LookAt(const std::vector<guint8>& bytes) {
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  Seen seen = Look(buffer);
  gst_buffer_unref(buffer);
  return seen;
}

TEST(GstPlayoutDelay, EveryPacketThroughThePadCarriesItOnceTheAnswerGaveAnId) {
  gst_init(nullptr, nullptr);
  // 0 stands for no id yet; valid one-byte ids start at 1.
  auto id = std::make_shared<std::atomic<int>>(0);
  PlayoutDelayPipeline pipeline(id);

  // Before an answer keeps the extension, packets pass as they are.
  GstBuffer* plain = Packet();
  // Taken before the push, which gives the buffer away.
  const std::vector<guint8> plain_bytes = Bytes(plain);
  EXPECT_EQ(pipeline.Through({plain}, false), std::vector<std::vector<guint8>>{plain_bytes});

  // The plain packet has already come out, so none is in flight when the id changes.
  id->store(kId);
  for (const bool as_list : {false, true}) {
    SCOPED_TRACE(as_list ? "in a list" : "one by one");
    // New packets each round, since the last push consumed the others. The one in the middle
    // already has an extension, so a list mixes both kinds.
    const auto out = pipeline.Through({Packet(), PacketWithSequenceExtension(), Packet()}, as_list);
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Seen seen = LookAt(out[i]);
      EXPECT_EQ(seen.delay, (std::vector<guint8>{0, 0, 0})) << "packet " << i;
      EXPECT_EQ(seen.payload, kPayload) << "packet " << i;
    }
    EXPECT_EQ(LookAt(out[1]).sequence, (std::vector<guint8>{0x12, 0x34}));
  }
}

std::optional<int> IdOfAnswer(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(text.c_str(), &sdp);
  const std::optional<int> id = jq::PlayoutDelayIdOf(*sdp);
  gst_sdp_message_free(sdp);
  return id;
}

TEST(GstPlayoutDelay, TheIdIsTheOneTheAnswersVideoSectionMapsTheExtensionTo) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  // Another extension comes first under id 3, so taking the first extmap line would give the wrong
  // id.
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:3 urn:other\r\n";
  const std::string delay = std::string(kUri);
  struct Case {
    std::string answer;
    std::optional<int> id;
  };
  // The first three map the extension plainly, with a direction after the id, and with attributes
  // after the URI. The others give no id: no mapping, a mapping in the audio section only, a
  // longer URI that merely starts the same, id 15, which one-byte headers reserve, and a video
  // section rejected by port 0.
  for (const Case& c : {Case{head + video + "a=extmap:6 " + delay + "\r\n", 6},
                        Case{head + audio + video + "a=extmap:4/recvonly " + delay + "\r\n", 4},
                        Case{head + video + "a=extmap:2 " + delay + " attributes\r\n", 2},
                        Case{head + video, std::nullopt},
                        Case{head + audio + "a=extmap:6 " + delay + "\r\n" + video, std::nullopt},
                        Case{head + video + "a=extmap:6 " + delay + "-v2\r\n", std::nullopt},
                        Case{head + video + "a=extmap:15 " + delay + "\r\n", std::nullopt},
                        Case{head + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=extmap:6 " + delay + "\r\n", std::nullopt}}) {
    EXPECT_EQ(IdOfAnswer(c.answer), c.id) << c.answer;
  }
}

TEST(GstPlayoutDelay, TheOfferNamesItUnderAnIdNoOtherExtensionUses) {
  gst_init(nullptr, nullptr);
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=96,extmap-1=(string)urn:a;"
      "application/x-rtp,media=video,encoding-name=H265,payload=98");
  // The order decides the ids: feedback takes 2, the first free beside extmap-1, and the delay
  // then gets 3. The H265 structure has no extmap-1, yet must get the same ids as the H264 one.
  jq::AskForTransportFeedback(*caps);
  jq::OfferPlayoutDelay(*caps);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* structure = gst_caps_get_structure(caps, i);
    EXPECT_STREQ(gst_structure_get_string(structure, "extmap-3"), kUri) << i;
    EXPECT_NE(gst_structure_get_string(structure, "extmap-2"), nullptr) << "the feedback's id " << i;
  }
  gst_caps_unref(caps);
}

}  // namespace
