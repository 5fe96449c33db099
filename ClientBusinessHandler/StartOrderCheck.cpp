/*
 * Checks a start order field by field and stops at the first value out of bounds, so one fault is
 * reported even when several exist. Each check returns an optional fault, empty when the value
 * passes, and callers hand a fault straight up. CheckStartOrder goes from the session id and
 * player port through the game's sizes to the encode lists, where CheckVariant tests every entry
 * for codec, size, rates and QP limits. The order is only read, and no state is kept between
 * calls.
 */
#include "ClientBusinessHandler/StartOrderCheck.h"

#include <google/protobuf/unknown_field_set.h>

#include "GSM_GS.pb.h"
#include "protocol_common.pb.h"
#include "protocol_common_old.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace nux = NUX::PROTOCOLS;
namespace q9 = Q9::PROTOCOLS;
using B = StartOrderBounds;
using Fault = std::optional<StartOrderFault>;

// Must equal the field's number in the message definition, because Codec looks for it among the
// raw unknown fields. If the two drifted apart, an unknown codec would pass as an absent one.
constexpr int kEncFormatField = 1;  // VideoEncodeVariably.enc_format
constexpr const char* kCodecs = "H.264 (1), HEVC (2) or VP8 (3, encoded as H.264)";

Fault Refuse(StartOrderFault::Kind kind, std::string field, const std::string& value, const std::string& bounds) {
  return StartOrderFault{kind, std::move(field), value, bounds};
}

// A size a start may leave at 0 (keep what the game has).
Fault SizeOrZero(const std::string& field, std::uint32_t value, std::uint32_t high) {
  // With a low bound of 16, a side of 0 passes, 15 is refused and 16 passes.
  if (value == 0) return std::nullopt;
  return OutsideRange(field, value, B::kMinSide, high);
}

Fault Qp(const std::string& field, std::int32_t value) {
  // The value is signed, so a negative one is caught by the lower test and appears in the fault as
  // it was sent.
  if (value >= 0 && value <= B::kMaxQp) return std::nullopt;
  return Refuse(StartOrderFault::Kind::kEncoder, field, std::to_string(value), "0 to " + std::to_string(B::kMaxQp));
}

struct QpTriple {
  std::int32_t intra, p, b;
};
// Fills the struct by position, so the order here must follow the member order intra, p, b.
QpTriple Triple(const nux::EncoderQP& qp) { return {qp.qp_intra(), qp.qp_inter_p(), qp.qp_inter_b()}; }

Fault QpSet(const std::string& field, const nux::EncoderQP& qp) {
  const QpTriple t = Triple(qp);
  if (Fault f = Qp(field + ".qp_intra", t.intra)) return f;
  if (Fault f = Qp(field + ".qp_inter_P", t.p)) return f;
  return Qp(field + ".qp_inter_B", t.b);
}

// A ceiling of 0 is none; otherwise the floor may not pass it.
Fault QpOrder(const std::string& field, const char* component, std::int32_t low, std::int32_t high) {
  // A floor of 30 passes with a ceiling of 30 or 0 and is refused with a ceiling of 28. Because 0
  // means no ceiling, a real limit of 0 cannot be expressed.
  if (high == 0 || low <= high) return std::nullopt;
  return Refuse(StartOrderFault::Kind::kEncoder, field + ".minQP." + component, std::to_string(low),
                "at most maxQP." + std::string(component) + " " + std::to_string(high));
}

// The codec the order names; an unknown number arrives as an unknown field.
Fault Codec(const std::string& field, const nux::VideoEncodeVariably& variant) {
  // The protobuf parser puts an enum number it does not know among the unknown fields and leaves
  // the field itself unset. This scan therefore has to come before the presence test below, which
  // would otherwise let such a codec through as left out.
  const google::protobuf::UnknownFieldSet& unknown = variant.GetReflection()->GetUnknownFields(variant);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == kEncFormatField) {
      return Refuse(StartOrderFault::Kind::kEncoder, field, "unknown codec", kCodecs);
    }
  }
  if (!variant.has_enc_format()) return std::nullopt;  // the streaming start takes H.264
  // VP8 is encoded as H.264, as everywhere a format becomes a codec.
  switch (variant.enc_format()) {
    case q9::STREAM_ENC_FORMAT_H264:
    case q9::STREAM_ENC_FORMAT_H265:
    case q9::STREAM_ENC_FORMAT_VP8:
      return std::nullopt;
    // Reached by a format the enum knows but this check does not list.
    default:
      return Refuse(StartOrderFault::Kind::kEncoder, field, std::to_string(variant.enc_format()), kCodecs);
  }
}

Fault Required(const std::string& field, bool present) {
  if (present) return std::nullopt;
  return Refuse(StartOrderFault::Kind::kEncoder, field, "absent", "present");
}

// Presence is tested before range, so a left-out field is reported as "absent" and not as its
// default number. The bit rate is checked before it serves as a bound for the maximum and minimum
// rates.
Fault CheckVariant(const std::string& at, const nux::VideoEncodeVariably& v, bool variable_rate) {
  if (Fault f = Codec(at + ".enc_format", v)) return f;
  if (Fault f = Required(at + ".image_width", v.has_image_width())) return f;
  if (Fault f = OutsideRange(at + ".image_width", v.image_width(), B::kMinSide, B::kMaxWidth)) return f;
  if (Fault f = Required(at + ".image_height", v.has_image_height())) return f;
  if (Fault f = OutsideRange(at + ".image_height", v.image_height(), B::kMinSide, B::kMaxHeight)) return f;
  if (Fault f = Required(at + ".video_fps", v.has_video_fps())) return f;
  if (Fault f = OutsideRange(at + ".video_fps", v.video_fps(), B::kMinFps, B::kMaxFps)) return f;
  if (Fault f = Required(at + ".video_bit_rate", v.has_video_bit_rate())) return f;
  const std::uint32_t rate = v.video_bit_rate();
  if (Fault f = OutsideRange(at + ".video_bit_rate", rate, B::kMinKbps, B::kMaxKbps)) return f;
  // Variable rate needs a ceiling; constant rate takes the rate as one.
  if (v.video_max_bit_rate() != 0 || variable_rate) {
    // The rate itself is the low end: with a rate of 8000, a ceiling of 6000 is refused and 8000
    // passes. Under variable rate a ceiling of 0 also gets here and fails, since the rate is at
    // least 10.
    if (Fault f = OutsideRange(at + ".video_max_bit_rate", v.video_max_bit_rate(), rate, B::kMaxKbps)) return f;
  }
  if (v.video_min_bit_rate() != 0) {
    // Zero was skipped above, so only the upper end can refuse here: a minimum may equal the rate
    // but not exceed it.
    if (Fault f = OutsideRange(at + ".video_min_bit_rate", v.video_min_bit_rate(), 1, rate)) return f;
  }
  return CheckQpLimits(at, v.minqp(), v.maxqp());
}

Fault CheckEncode(const nux::StreamingEncode& encode) {
  // Without a picture to encode no stream can start, whatever starts first.
  if (encode.video_encode_variably_size() == 0) {
    return Refuse(StartOrderFault::Kind::kEncoder, "streaming_encode.video_encode_variably", "none", "at least one");
  }
  const nux::VideoEncodeStably& stable = encode.video_encode_stably();
  if (Fault f = QpSet("streaming_encode.video_encode_stably.initial_RCQP", stable.initial_rcqp())) return f;
  // An order that does not set the rate control counts as not variable, whatever the field's
  // default is.
  const bool variable_rate = stable.has_bitrate_ctl() && stable.bitrate_ctl() == nux::VBR;
  for (int i = 0; i < encode.video_encode_variably_size(); ++i) {
    // The index counts from 0, as in the order's own list, so the fault points to the exact entry.
    const std::string at = "streaming_encode.video_encode_variably[" + std::to_string(i) + "]";
    if (Fault f = CheckVariant(at, encode.video_encode_variably(i), variable_rate)) return f;
  }
  return std::nullopt;
}

}  // namespace

// A session id of 0 reads "cid = 0, allowed: above 0".
std::string DescribeFault(const StartOrderFault& fault) {
  return fault.field + " = " + fault.value + ", allowed: " + fault.bounds;
}

// Both ends are allowed. The fault's kind is kEncoder for every caller, including the game's own
// picture sizes.
std::optional<StartOrderFault> OutsideRange(const std::string& field, std::uint32_t value, std::uint32_t low,
                                            std::uint32_t high) {
  if (value >= low && value <= high) return std::nullopt;
  return Refuse(StartOrderFault::Kind::kEncoder, field, std::to_string(value),
                std::to_string(low) + " to " + std::to_string(high));
}

// Both triples pass the 0 to 51 test before they are compared, so QpOrder only sees valid numbers
// and a negative ceiling is reported as out of range.
std::optional<StartOrderFault> CheckQpLimits(const std::string& at, const nux::EncoderQP& min_qp,
                                             const nux::EncoderQP& max_qp) {
  if (Fault f = QpSet(at + ".minQP", min_qp)) return f;
  if (Fault f = QpSet(at + ".maxQP", max_qp)) return f;
  const QpTriple low = Triple(min_qp);
  const QpTriple high = Triple(max_qp);
  if (Fault f = QpOrder(at, "qp_intra", low.intra, high.intra)) return f;
  if (Fault f = QpOrder(at, "qp_inter_P", low.p, high.p)) return f;
  return QpOrder(at, "qp_inter_B", low.b, high.b);
}

bool HasPlayerPort(const nux::GSMStartGame& order) {
  // This asks about presence, not value: a port explicitly set to 0 counts as named, and
  // CheckStartOrder then refuses it.
  return order.has_rtc_spec() && order.rtc_spec().has_signal_ws_port();
}

std::optional<StartOrderFault> CheckStartOrder(const nux::GSMStartGame& order) {
  // The session's id: the streaming start refuses a player of id 0 or less,
  // after the game would have started.
  if (order.cid() <= 0) {
    return Refuse(StartOrderFault::Kind::kSessionId, "cid", std::to_string(order.cid()), "above 0");
  }
  if (HasPlayerPort(order)) {
    const std::int32_t port = order.rtc_spec().signal_ws_port();
    if (port < 1 || port > B::kMaxPort) {
      return Refuse(StartOrderFault::Kind::kPlayerPort, "rtc_spec.signal_ws_port", std::to_string(port),
                    "1 to " + std::to_string(B::kMaxPort));
    }
  }
  const nux::GameConfig& config = order.game_config();
  // These four sizes may be 0, unlike the encode sizes, which must be present and at least 16.
  if (Fault f = SizeOrZero("game_config.image_width", config.image_width(), B::kMaxWidth)) return f;
  if (Fault f = SizeOrZero("game_config.image_height", config.image_height(), B::kMaxHeight)) return f;
  const nux::GameResolution& resolution = order.game_resolution();
  if (Fault f = SizeOrZero("game_resolution.render_width", resolution.render_width(), B::kMaxWidth)) return f;
  if (Fault f = SizeOrZero("game_resolution.render_height", resolution.render_height(), B::kMaxHeight)) return f;
  // An order without this message reads as one with an empty list and is refused there.
  return CheckEncode(order.streaming_encode());
}

}  // namespace Zephorama::GAMESERVER
