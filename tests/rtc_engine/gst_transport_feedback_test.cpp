// The peer's transport-wide feedback as the RTP session hands it upstream
// (a "packets" value array of one structure per packet), and the offer's
// caps asking for it under a header-extension id not yet taken.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>

#include "libs/rtc_engine/GstTransportFeedback.h"

namespace {

constexpr char kUri[] = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Takes ownership of packet. The value takes it over without a copy, the array stores a copy of
// the value, and the unset then frees the original.
void Append(GValueArray* packets, GstStructure* packet) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GST_TYPE_STRUCTURE);
  g_value_take_boxed(&value, packet);
  g_value_array_append(packets, &value);
  g_value_unset(&value);
}

TEST(GstTransportFeedback, ReadsSentArrivedAndLostPacketsAndSkipsThoseWithoutASendTime) {
  gst_init(nullptr, nullptr);
  GValueArray* packets = g_value_array_new(0);
  // Times go in as nanoseconds and are expected in microseconds: 2000000 becomes 2000 and 9005000
  // becomes 9005.
  Append(packets, gst_structure_new("RTPTWCCPacket", "local-ts", G_TYPE_UINT64, guint64{2000000}, "remote-ts",
                                    G_TYPE_UINT64, guint64{9005000}, "size", G_TYPE_UINT, 1188u, "lost",
                                    G_TYPE_BOOLEAN, FALSE, nullptr));
  // A lost packet has no remote time but is still reported, because its send time is known.
  Append(packets, gst_structure_new("RTPTWCCPacket", "local-ts", G_TYPE_UINT64, guint64{3000000}, "remote-ts",
                                    G_TYPE_UINT64, GST_CLOCK_TIME_NONE, "size", G_TYPE_UINT, 900u, "lost",
                                    G_TYPE_BOOLEAN, TRUE, nullptr));
  // This one arrived, but without a send time it is left out, so two of the three packets are
  // expected.
  Append(packets, gst_structure_new("RTPTWCCPacket", "local-ts", G_TYPE_UINT64, GST_CLOCK_TIME_NONE, "remote-ts",
                                    G_TYPE_UINT64, guint64{9009000}, "size", G_TYPE_UINT, 36u, "lost",
                                    G_TYPE_BOOLEAN, FALSE, nullptr));
  GstStructure* event = gst_structure_new_empty("RTPTWCCPackets");
  gst_structure_set(event, "packets", G_TYPE_VALUE_ARRAY, packets, nullptr);
  // The structure holds its own copy of the array, so the local one is freed here.
  g_value_array_free(packets);

  const auto read = jq::TransportFeedbackOf(*event);
  // Both ASSERTs guard what follows: the optional is dereferenced next, and the elements are then
  // read by index.
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].send_us, 2000);
  EXPECT_EQ((*read)[0].arrival_us, 9005);
  EXPECT_EQ((*read)[0].size, 1188u);
  EXPECT_EQ((*read)[1].send_us, 3000);
  EXPECT_FALSE((*read)[1].arrival_us.has_value()) << "a lost packet has no arrival";

  // An event of another name must give no value at all, which differs from feedback with an empty
  // list.
  GstStructure* other = gst_structure_new_empty("GstForceKeyUnit");
  EXPECT_FALSE(jq::TransportFeedbackOf(*other).has_value());
  gst_structure_free(other);
  gst_structure_free(event);
}

TEST(GstTransportFeedback, TheOfferAsksForFeedbackUnderAFreeExtensionId) {
  gst_init(nullptr, nullptr);
  struct Case {
    const char* caps;
    // The field is looked up in every structure of the caps, so one id has to be free in all of
    // them. In the second case the first structure uses 1 and the second uses 2, which leaves 3
    // for both.
    const char* expected_field;
  };
  for (const Case c : {Case{"application/x-rtp,media=video,encoding-name=H264,payload=96", "extmap-1"},
                       Case{"application/x-rtp,media=video,encoding-name=H264,payload=96,extmap-1=(string)urn:a;"
                            "application/x-rtp,media=video,encoding-name=H265,payload=98,extmap-2=(string)urn:b",
                            "extmap-3"}}) {
    SCOPED_TRACE(c.caps);
    GstCaps* caps = gst_caps_from_string(c.caps);
    ASSERT_NE(caps, nullptr);
    // The caps are changed in place. They were just parsed and have a single reference, so they
    // are writable.
    jq::AskForTransportFeedback(*caps);
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
      const GstStructure* structure = gst_caps_get_structure(caps, i);
      gboolean feedback = FALSE;
      // The getter only tells whether a boolean field exists, so its value is checked as well.
      EXPECT_TRUE(gst_structure_get_boolean(structure, "rtcp-fb-transport-cc", &feedback) && feedback);
      const char* uri = gst_structure_get_string(structure, c.expected_field);
      EXPECT_STREQ(uri, kUri);
    }
    gst_caps_unref(caps);
  }
}

}  // namespace
