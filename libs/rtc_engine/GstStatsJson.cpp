/*
 * Flattens webrtcbin's nested statistics structure into a JSON array, then adds the figures that
 * need more than one entry or more than one call to work out. Convert first turns each inner
 * structure into an object, and only then walks the outbound streams, since a stream refers to its
 * codec and to the peer's report by SSRC or id and those may stand anywhere in the array. Bit
 * rates depend on the byte counts and times kept from the previous call, so one object has to
 * serve the same session throughout. The video's figures are also kept aside for Video(), and the
 * round trip among them is copied into the candidate pairs at the end.
 */
#include "libs/rtc_engine/GstStatsJson.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <nlohmann/json.hpp>

namespace jq {

namespace {

using Json = nlohmann::json;

// The kind names the agent reads; every other kind keeps the element's name.
std::string IndexOf(GstWebRTCStatsType type) {
  // Convert looks for this exact name to find the streams it completes.
  if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) return "out-rtp";
  if (type == GST_WEBRTC_STATS_INBOUND_RTP) return "in-rtp";
  GEnumClass* types = static_cast<GEnumClass*>(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
  const GEnumValue* value = g_enum_get_value(types, type);
  // Copied into a string before the class reference is given back.
  std::string name = value != nullptr ? value->value_nick : "unknown";
  g_type_class_unref(types);
  return name;
}

// Plain values only; nested structures and arrays are left out.
void CopyField(const char* name, const GValue& value, Json& entry) {
  // Types are compared exactly, so an enum field such as "type" matches no branch and is dropped;
  // EntryOf turns that one into "index" itself.
  const GType type = G_VALUE_TYPE(&value);
  if (type == G_TYPE_STRING) {
    const char* text = g_value_get_string(&value);
    entry[name] = text != nullptr ? text : "";
  } else if (type == G_TYPE_INT) {
    entry[name] = g_value_get_int(&value);
  } else if (type == G_TYPE_UINT) {
    entry[name] = g_value_get_uint(&value);
  } else if (type == G_TYPE_INT64) {
    entry[name] = g_value_get_int64(&value);
  } else if (type == G_TYPE_UINT64) {
    entry[name] = g_value_get_uint64(&value);
  } else if (type == G_TYPE_DOUBLE) {
    entry[name] = g_value_get_double(&value);
  } else if (type == G_TYPE_BOOLEAN) {
    entry[name] = g_value_get_boolean(&value) != FALSE;
  }
}

Json EntryOf(const GstStructure& stats) {
  Json entry = Json::object();
  gst_structure_foreach(
      &stats,
      [](GQuark field, const GValue* value, gpointer data) -> gboolean {
        CopyField(g_quark_to_string(field), *value, *static_cast<Json*>(data));
        return TRUE;
      },
      &entry);
  // The starting value is never read: a structure without a readable "type" takes its own name as
  // index.
  GstWebRTCStatsType type = GST_WEBRTC_STATS_CODEC;
  if (gst_structure_get_enum(&stats, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) {
    entry["index"] = IndexOf(type);
  } else {
    entry["index"] = gst_structure_get_name(&stats);
  }
  return entry;
}

// A missing field and one that is not a string both give an empty text, so callers need no check
// of their own.
std::string TextOf(const Json& entry, const char* name) {
  const auto found = entry.find(name);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An empty id matches nothing; otherwise a stream without the reference would pair with the first
// entry that has no id. The pointer refers into `entries` and holds only until the array grows.
const Json* FindById(const Json& entries, const std::string& id) {
  for (const Json& entry : entries) {
    if (!id.empty() && TextOf(entry, "id") == id) return &entry;
  }
  return nullptr;
}

// Zero stands for a missing SSRC on either side, so it must not count as a match.
const Json* FindCodecBySsrc(const Json& entries, unsigned ssrc) {
  for (const Json& entry : entries) {
    if (TextOf(entry, "index") == "codec" && entry.value("ssrc", 0u) == ssrc && ssrc != 0) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string GstStatsJson::Convert(const GstStructure& stats, std::int64_t now_ms, const SendFigures& send) {
  Json entries = Json::array();
  gst_structure_foreach(
      &stats,
      [](GQuark, const GValue* value, gpointer data) -> gboolean {
        // Fields of the outer structure that are not structures themselves are passed over.
        if (G_VALUE_TYPE(value) == GST_TYPE_STRUCTURE) {
          static_cast<Json*>(data)->push_back(EntryOf(*gst_value_get_structure(value)));
        }
        return TRUE;
      },
      &entries);

  // Starts afresh, so a figure missing this time is not carried over from the last call.
  video_ = VideoFigures();
  for (Json& entry : entries) {
    if (TextOf(entry, "index") != "out-rtp") continue;
    // Video runs on the 90 kHz clock, audio (Opus) on 48 kHz. The element
    // may name another stream's codec in "codec-id"; the codec entry that
    // carries the stream's own SSRC is the one to trust.
    const Json* codec = FindCodecBySsrc(entries, entry.value("ssrc", 0u));
    // Used only when no codec entry carries the SSRC. If this finds none either, the stream counts
    // as audio.
    if (codec == nullptr) codec = FindById(entries, TextOf(entry, "codec-id"));
    const bool video = codec != nullptr && codec->value("clock-rate", 0u) == 90000u;
    entry["kind"] = video ? "video" : "audio";
    const std::uint64_t bytes = entry.value("bytes-sent", std::uint64_t{0});
    const std::string id = TextOf(entry, "id");
    const auto previous = previous_.find(id);
    double bitrate = 0;
    // The rate stays 0 for a stream seen for the first time, when no time has passed, or when the
    // byte count has dropped, where the unsigned subtraction would wrap.
    if (previous != previous_.end() && now_ms > previous->second.at_ms && bytes >= previous->second.bytes) {
      // Bytes times 8 bits times 1000 ms per second: 250000 bytes over 1000 ms give 2000000 bit/s.
      bitrate = static_cast<double>(bytes - previous->second.bytes) * 8000.0 /
                static_cast<double>(now_ms - previous->second.at_ms);
    }
    previous_[id] = {bytes, now_ms};
    entry["mediaBitrate"] = bitrate;
    if (video) video_.sent_bps = bitrate;
    // No forward error correction and no pacer: packets leave as they come.
    entry["fecBitrate"] = 0.0;
    if (video) entry["senderDelayMs"] = send.sender_delay_ms;
    const Json* remote = FindById(entries, TextOf(entry, "remote-id"));
    if (remote != nullptr) {
      // The document gets percent and video_ keeps the fraction: 0.05 becomes 5.0 in the entry.
      const double lost = remote->value("fraction-lost", 0.0);
      entry["fractionLost"] = lost * 100.0;
      // -1 marks a missing round trip, so a true 0 is still kept. The element counts in seconds:
      // 0.25 is stored as 250 ms.
      const double rtt = remote->value("round-trip-time", -1.0);
      if (video) {
        video_.fraction_lost = lost;
        if (rtt >= 0) video_.rtt_ms = static_cast<std::int64_t>(rtt * 1000.0);
      }
    }
  }
  // The round trip and the estimate belong to the path, which the agent
  // reads from the candidate pair.
  if (video_.rtt_ms || send.bwe_bps > 0) {
    bool has_pair = false;
    for (const Json& entry : entries) has_pair |= TextOf(entry, "index") == "candidate-pair";
    // Without a pair from the element, a bare one is added to carry the figures. This may move the
    // array's elements, so it comes after the loop that holds pointers into them.
    if (!has_pair) entries.push_back({{"index", "candidate-pair"}});
    for (Json& entry : entries) {
      if (TextOf(entry, "index") != "candidate-pair") continue;
      if (video_.rtt_ms) entry["rttMs"] = static_cast<std::int32_t>(*video_.rtt_ms);
      if (send.bwe_bps > 0) entry["bwe"] = send.bwe_bps;
    }
  }
  return entries.dump();
}

}  // namespace jq
