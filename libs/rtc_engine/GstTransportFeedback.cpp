// GValueArray is what the RTP session puts into its feedback event.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "libs/rtc_engine/GstTransportFeedback.h"

#include <gst/gst.h>

#include "libs/rtc_engine/GstExtensionIds.h"

namespace jq {

namespace {

constexpr const char* kTransportSequenceUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// Other custom events travel upstream too; the structure's name tells this one apart.
constexpr const char* kFeedbackEventName = "RTPTWCCPackets";

using FeedbackCall = std::function<void(std::vector<PacketFeedback>)>;

// The entries of the event's packet list, whichever list type carries them.
// (A pointer, not a reference: GLib's type checks test it for null.)
std::vector<const GValue*> ListEntries(const GValue* list) {
  // The pointers borrow from `list` and are good only as long as it lives. A value of any other
  // type gives no entries.
  std::vector<const GValue*> entries;
  if (G_VALUE_HOLDS(list, G_TYPE_VALUE_ARRAY)) {
    const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; array != nullptr && i < array->n_values; ++i) entries.push_back(&array->values[i]);
  } else if (GST_VALUE_HOLDS_ARRAY(list)) {
    for (guint i = 0; i < gst_value_array_get_size(list); ++i) entries.push_back(gst_value_array_get_value(list, i));
  } else if (GST_VALUE_HOLDS_LIST(list)) {
    for (guint i = 0; i < gst_value_list_get_size(list); ++i) entries.push_back(gst_value_list_get_value(list, i));
  }
  return entries;
}

// Turns one entry's nanoseconds into microseconds, rounding down: a "local-ts" of 2500999 becomes
// 2500. The arrival is set only for a packet that is not marked lost and has a valid "remote-ts".
std::optional<PacketFeedback> PacketOf(const GstStructure& entry) {
  guint64 sent = GST_CLOCK_TIME_NONE;
  // A packet the session has no send time for says nothing.
  if (!gst_structure_get_uint64(&entry, "local-ts", &sent) || sent == GST_CLOCK_TIME_NONE) return std::nullopt;
  PacketFeedback packet;
  packet.send_us = static_cast<std::int64_t>(sent / 1000);
  guint size = 0;
  if (gst_structure_get_uint(&entry, "size", &size)) packet.size = size;
  gboolean lost = FALSE;
  // A missing "lost" field leaves FALSE in place, so the arrival time alone then decides.
  gst_structure_get_boolean(&entry, "lost", &lost);
  guint64 arrived = GST_CLOCK_TIME_NONE;
  if (!lost && gst_structure_get_uint64(&entry, "remote-ts", &arrived) && arrived != GST_CLOCK_TIME_NONE) {
    packet.arrival_us = static_cast<std::int64_t>(arrived / 1000);
  }
  return packet;
}

}  // namespace

// Changes the caps in place, so they must be writable. When no extension id is free they stay as
// they were, and the offer does not ask for this feedback.
void AskForTransportFeedback(GstCaps& offer_caps) {
  const std::optional<int> id = FreeExtensionId(offer_caps);
  if (!id) return;
  MapExtension(offer_caps, *id, kTransportSequenceUri);
  for (guint i = 0; i < gst_caps_get_size(&offer_caps); ++i) {
    // The extension only numbers the packets; this field is what becomes the offer's
    // "transport-cc" feedback line, so each structure needs it as well.
    gst_structure_set(gst_caps_get_structure(&offer_caps, i), "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
  }
}

// Nothing means the event is of another kind; an empty list means it is feedback without a usable
// packet, and WatchTransportFeedback still passes that on.
std::optional<std::vector<PacketFeedback>> TransportFeedbackOf(const GstStructure& event) {
  if (!gst_structure_has_name(&event, kFeedbackEventName)) return std::nullopt;
  std::vector<PacketFeedback> packets;
  const GValue* list = gst_structure_get_value(&event, "packets");
  if (list == nullptr) return packets;
  for (const GValue* entry : ListEntries(list)) {
    if (!GST_VALUE_HOLDS_STRUCTURE(entry)) continue;
    if (const auto packet = PacketOf(*gst_value_get_structure(entry))) packets.push_back(*packet);
  }
  return packets;
}

// The callback runs on whichever thread sends the event through the pad, and holds that thread up
// until it returns. The probe owns the heap copy of the callback and deletes it when the probe
// goes. Its id is not kept, so it stays for the life of the pad.
void WatchTransportFeedback(GstPad& pad, FeedbackCall on_feedback) {
  gst_pad_add_probe(
      &pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
        const GstStructure* structure = gst_event_get_structure(event);
        if (structure == nullptr) return GST_PAD_PROBE_OK;
        if (auto packets = TransportFeedbackOf(*structure)) (*static_cast<FeedbackCall*>(data))(std::move(*packets));
        // The event is only read here and travels on upstream in every case.
        return GST_PAD_PROBE_OK;
      },
      new FeedbackCall(std::move(on_feedback)), [](gpointer data) { delete static_cast<FeedbackCall*>(data); });
}

}  // namespace jq
