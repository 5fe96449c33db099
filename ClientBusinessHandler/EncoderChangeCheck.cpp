/*
 * Decides whether new picture, frame-rate and bit-rate values may apply to a running stream, and
 * turns requests into encoder changes. Each source is flattened into StreamValues and held to the
 * same bounds by CheckValues, which stops at the first fault and names the field as its source
 * spells it. CeilingOf supplies the picture limit the checks take. An update entry is checked
 * alone by CheckStreamUpdate and converted by StreamUpdateChange; ApplyEncoderChange checks a
 * change merged with the running settings and is the one place here that writes them.
 */
#include "ClientBusinessHandler/EncoderChangeCheck.h"

#include <algorithm>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "GSM_GS.pb.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace nux = NUX::PROTOCOLS;
namespace q9 = Q9::PROTOCOLS;
using B = StartOrderBounds;
using Fault = std::optional<StartOrderFault>;

// A stream's values; an absent one is not checked.
struct StreamValues {
  std::optional<std::uint32_t> width, height, fps, kbps, max_kbps, min_kbps;
};

// What each value is called where it came from.
struct ValueNames {
  const char* width;
  const char* height;
  const char* fps;
  const char* kbps;
  const char* max_kbps;
  const char* min_kbps;
};
// InPlaceChange also looks these texts up as MediaSettings field names, so they must match the
// message definition; FindFieldByName gives null for an unknown name.
constexpr ValueNames kSettingsNames{"image_width",    "image_height",       "video_fps",
                                    "video_bit_rate", "video_max_bit_rate", "video_min_bit_rate"};
constexpr ValueNames kUpdateNames{"reso_width_default",   "reso_height_default", "reso_fps_default",
                                  "reso_bitrate_default", "reso_bitrate_max",    "reso_bitrate_min"};

Fault Within(const std::string& field, const std::optional<std::uint32_t>& value, std::uint32_t low,
             std::uint32_t high) {
  if (!value) return std::nullopt;
  return OutsideRange(field, *value, low, high);
}

// The bit rates keep min <= rate <= max; a maximum or minimum of 0 is none,
// except that variable rate needs a maximum.
Fault CheckRates(const std::string& at, const ValueNames& names, const StreamValues& v, bool variable_rate) {
  if (Fault f = Within(at + names.kbps, v.kbps, B::kMinKbps, B::kMaxKbps)) return f;
  const std::uint32_t rate = v.kbps.value_or(B::kMinKbps);
  if (v.max_kbps && (*v.max_kbps != 0 || variable_rate)) {
    // The rate is the lower end here: at a rate of 8000, a maximum of 6000 is refused.
    if (Fault f = OutsideRange(at + names.max_kbps, *v.max_kbps, rate, B::kMaxKbps)) return f;
  }
  if (v.min_kbps && *v.min_kbps != 0) {
    // The minimum is capped by the rate, or by the maximum when no rate is named: a minimum of
    // 5000 with a maximum of 4000 and no rate is refused, since its range is 1 to 4000.
    const std::uint32_t ceiling = v.kbps ? rate : v.max_kbps.value_or(B::kMaxKbps);
    if (Fault f = OutsideRange(at + names.min_kbps, *v.min_kbps, 1, ceiling)) return f;
  }
  return std::nullopt;
}

Fault CheckValues(const std::string& at, const ValueNames& names, const StreamValues& v,
                  const PictureCeiling& ceiling, bool variable_rate) {
  if (Fault f = Within(at + names.width, v.width, B::kMinSide, ceiling.width)) return f;
  if (Fault f = Within(at + names.height, v.height, B::kMinSide, ceiling.height)) return f;
  if (Fault f = Within(at + names.fps, v.fps, B::kMinFps, B::kMaxFps)) return f;
  return CheckRates(at, names, v, variable_rate);
}

StreamValues ValuesOf(const nux::MediaSettings& s) {
  return {s.image_width(), s.image_height(), s.video_fps(), s.video_bit_rate(), s.video_max_bit_rate(),
          s.video_min_bit_rate()};
}

// An unset control mode counts as not variable, whatever the field's default is.
bool VariableRate(const nux::MediaSettings& s) { return s.has_bitrate_ctl() && s.bitrate_ctl() == nux::VBR; }

template <class Value>
std::optional<std::uint32_t> Named(bool present, Value value) {
  if (!present) return std::nullopt;
  // A negative value would wrap to a large one, -1 to 4294967295, and so meet the upper bound
  // rather than the lower.
  return static_cast<std::uint32_t>(value);
}

// A size a start leaves at 0 keeps what the encoder has.
std::uint32_t Narrowed(std::uint32_t bound, std::uint32_t order_max) {
  // With a bound of 4096, an order's 1920 gives 1920 and 8000 gives 4096, so an order can lower
  // the ceiling but not raise it.
  return order_max == 0 ? bound : std::min(bound, order_max);
}

}  // namespace

PictureCeiling CeilingOf(const nux::GSMStartGame& order) {
  // Protobuf returns default messages for absent parts, so an order without encoding settings
  // reads default sizes here rather than failing.
  const nux::VideoEncodeStably& stable = order.streaming_encode().video_encode_stably();
  return {Narrowed(B::kMaxWidth, stable.max_width()), Narrowed(B::kMaxHeight, stable.max_height())};
}

EncoderChangeOutcome ApplyEncoderChange(const q9::ModifyVideoEnc& change, const PictureCeiling& ceiling,
                                        nux::MediaSettings& current) {
  // The change is merged into a copy so that a refusal leaves current untouched. The merged values
  // are what count: with a running rate of 8000, a change naming only a maximum of 6000 is
  // refused, although 6000 alone may be in range.
  nux::MediaSettings changed = current;
  if (change.has_image_width() && change.has_image_height()) {
    changed.set_image_width(change.image_width());
    changed.set_image_height(change.image_height());
  }
  if (change.has_video_bit_rate()) changed.set_video_bit_rate(change.video_bit_rate());
  if (change.has_video_max_bit_rate()) changed.set_video_max_bit_rate(change.video_max_bit_rate());
  if (change.has_video_min_bit_rate()) changed.set_video_min_bit_rate(change.video_min_bit_rate());
  if (change.has_video_fps()) changed.set_video_fps(change.video_fps());
  EncoderChangeOutcome outcome;
  outcome.fault = CheckValues("", kSettingsNames, ValuesOf(changed), ceiling, VariableRate(changed));
  if (outcome.fault) return outcome;
  // Compared before the move, which leaves the contents of changed unspecified.
  outcome.changed = !google::protobuf::util::MessageDifferencer::Equals(changed, current);
  current = std::move(changed);
  return outcome;
}

std::optional<StartOrderFault> CheckStreamingSettings(const nux::MediaSettings& settings,
                                                      const PictureCeiling& ceiling) {
  const std::string at = "media_settings.";
  if (Fault f = CheckValues(at, kSettingsNames, ValuesOf(settings), ceiling, VariableRate(settings))) return f;
  // The encoder's textures are made at the maximum picture size; 0 is the
  // picture's own.
  if (Fault f = Within(at + "max_width", Named(settings.max_width() != 0, settings.max_width()), B::kMinSide,
                       ceiling.width)) {
    return f;
  }
  if (Fault f = Within(at + "max_height", Named(settings.max_height() != 0, settings.max_height()), B::kMinSide,
                       ceiling.height)) {
    return f;
  }
  return CheckQpLimits("media_settings", settings.minqp(), settings.maxqp());
}

std::optional<q9::ModifyVideoEnc> InPlaceChange(const nux::MediaSettings& running,
                                                const nux::MediaSettings& requested) {
  // Everything outside the six ignored fields must match. Where the message tracks presence, a
  // field set to its default still differs from an unset one.
  google::protobuf::util::MessageDifferencer differ;
  const google::protobuf::Descriptor* settings = nux::MediaSettings::descriptor();
  for (const char* name : {kSettingsNames.width, kSettingsNames.height, kSettingsNames.fps, kSettingsNames.kbps,
                           kSettingsNames.max_kbps, kSettingsNames.min_kbps}) {
    differ.IgnoreField(settings->FindFieldByName(name));
  }
  if (!differ.Compare(running, requested)) return std::nullopt;
  q9::ModifyVideoEnc change;
  // All six values are set even when they equal the running ones; ApplyEncoderChange finds out
  // whether anything really differs.
  change.set_image_width(requested.image_width());
  change.set_image_height(requested.image_height());
  change.set_video_fps(requested.video_fps());
  change.set_video_bit_rate(requested.video_bit_rate());
  change.set_video_max_bit_rate(requested.video_max_bit_rate());
  change.set_video_min_bit_rate(requested.video_min_bit_rate());
  return change;
}

// The running stream plays no part here, so a value the entry leaves out cannot cause a conflict;
// that takes ApplyEncoderChange. Since variable rate is passed as true, a named maximum of 0 is
// held to the range instead of being skipped.
std::optional<StartOrderFault> CheckStreamUpdate(const q9::EncodeSpec& spec, const PictureCeiling& ceiling) {
  const StreamValues values{Named(spec.has_reso_width_default(), spec.reso_width_default()),
                            Named(spec.has_reso_height_default(), spec.reso_height_default()),
                            Named(spec.has_reso_fps_default(), spec.reso_fps_default()),
                            Named(spec.has_reso_bitrate_default(), spec.reso_bitrate_default()),
                            Named(spec.has_reso_bitrate_max(), spec.reso_bitrate_max()),
                            Named(spec.has_reso_bitrate_min(), spec.reso_bitrate_min())};
  // The streams of the indexer's orders run at variable rate.
  return CheckValues("encode_spec.", kUpdateNames, values, ceiling, true);
}

q9::ModifyVideoEnc StreamUpdateChange(const q9::EncodeSpec& spec) {
  q9::ModifyVideoEnc change;
  // A lone side is range-checked by CheckStreamUpdate yet left out here, as ApplyEncoderChange
  // also takes the size only as a pair.
  if (spec.has_reso_width_default() && spec.has_reso_height_default()) {
    change.set_image_width(static_cast<std::uint32_t>(spec.reso_width_default()));
    change.set_image_height(static_cast<std::uint32_t>(spec.reso_height_default()));
  }
  if (spec.has_reso_bitrate_default()) change.set_video_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_default()));
  if (spec.has_reso_bitrate_max()) change.set_video_max_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_max()));
  if (spec.has_reso_bitrate_min()) change.set_video_min_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_min()));
  if (spec.has_reso_fps_default()) change.set_video_fps(static_cast<std::uint32_t>(spec.reso_fps_default()));
  return change;
}

}  // namespace Zephorama::GAMESERVER
