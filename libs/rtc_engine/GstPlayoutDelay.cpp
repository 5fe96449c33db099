/*
 * Offers the playout delay extension, finds the id an answer maps it to, and stamps a delay of
 * zero on the RTP packets passing a pad. The pad probe reads the id from a shared atomic for each
 * buffer or list, so writing can begin or change while the stream runs; as long as the id is 0,
 * packets pass untouched. Single buffers and lists both end in AddPlayoutDelay, which leaves an
 * extension already present as it is.
 */
#include "libs/rtc_engine/GstPlayoutDelay.h"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libs/rtc_engine/GstExtensionIds.h"

namespace jq {

const char* const kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

namespace {

// 12 bits of minimum then 12 bits of maximum delay, in 10 ms units: both 0.
constexpr guint8 kNoDelay[3] = {0, 0, 0};

using IdHolder = std::shared_ptr<const std::atomic<int>>;

// The id of an "extmap" attribute's value ("<id>[/<direction>] <uri> ...")
// when it maps the extension.
std::optional<int> IdOfExtmap(const char* value) {
  char* rest = nullptr;
  const long id = std::strtol(value, &rest, 10);
  // No digits were read, so there is no id.
  if (rest == value) return std::nullopt;
  // Skips an optional direction: in "3/sendonly <uri>" this moves from the slash to the blank
  // before the URI.
  if (*rest == '/') rest += std::strcspn(rest, " ");
  if (*rest != ' ') return std::nullopt;
  ++rest;
  const std::size_t uri_length = std::strcspn(rest, " ");
  // Length and bytes must both match, or a longer URI that begins the same way would pass.
  if (uri_length != std::strlen(kPlayoutDelayUri) || std::strncmp(rest, kPlayoutDelayUri, uri_length) != 0) {
    return std::nullopt;
  }
  // Checked while still a long, so that the narrowing below cannot change the value.
  if (id < kFirstOneByteExtensionId || id > kLastOneByteExtensionId) return std::nullopt;
  return static_cast<int>(id);
}

gboolean AddToListed(GstBuffer** packet, guint, gpointer id) {
  *packet = gst_buffer_make_writable(*packet);
  // A packet that cannot carry it goes as it is.
  (void)AddPlayoutDelay(**packet, *static_cast<int*>(id));
  // TRUE keeps the walk going to the list's next packet.
  return TRUE;
}

GstPadProbeReturn AddToPassing(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // Loaded once, so all packets of one list get the same id even if it changes meanwhile.
  int id = static_cast<const IdHolder*>(data)->get()->load();
  if (id == 0) return GST_PAD_PROBE_OK;
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    // Making the buffer writable may replace it by a copy and give up the old one, so the pointer
    // must go back into the probe info for the pad to pass on the right buffer.
    GstBuffer* packet = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = packet;
    (void)AddPlayoutDelay(*packet, id);  // as above
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    gst_buffer_list_foreach(list, AddToListed, &id);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void OfferPlayoutDelay(GstCaps& offer_caps) {
  // With all one-byte ids taken, the caps stay as they are and the extension is not offered.
  if (const auto id = FreeExtensionId(offer_caps)) MapExtension(offer_caps, *id, kPlayoutDelayUri);
}

std::optional<int> PlayoutDelayIdOf(const GstSDPMessage& answer) {
  for (guint m = 0; m < gst_sdp_message_medias_len(&answer); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&answer, m);
    // Port 0 marks a media section the answer rejects. The first accepted video section decides
    // alone: if it lacks the extension, later ones are not searched.
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0 || gst_sdp_media_get_port(media) == 0) continue;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "extmap") != 0 || attribute->value == nullptr) continue;
      if (const auto id = IdOfExtmap(attribute->value)) return id;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

PlayoutDelayWrite AddPlayoutDelay(GstBuffer& packet, int id) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(&packet, GST_MAP_READWRITE, &rtp)) return PlayoutDelayWrite::kNotWritten;
  PlayoutDelayWrite result = PlayoutDelayWrite::kNotWritten;
  gpointer present = nullptr;
  guint present_size = 0;
  // Looked up first, so that a packet passing twice does not carry the extension twice.
  if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(id), 0, &present, &present_size)) {
    result = PlayoutDelayWrite::kAlreadyThere;
  } else if (gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(id), kNoDelay, sizeof kNoDelay)) {
    result = PlayoutDelayWrite::kWritten;
  }
  // Reached on each path after a successful map; the mapping must end before the packet travels
  // on.
  gst_rtp_buffer_unmap(&rtp);
  return result;
}

void WritePlayoutDelay(GstPad& pad, std::shared_ptr<const std::atomic<int>> id) {
  // The probe owns a heap copy of the shared pointer, which keeps the atomic alive while packets
  // may still pass; the last callback frees it when the probe goes.
  gst_pad_add_probe(&pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    AddToPassing, new IdHolder(std::move(id)),
                    [](gpointer data) { delete static_cast<IdHolder*>(data); });
}

}  // namespace jq
