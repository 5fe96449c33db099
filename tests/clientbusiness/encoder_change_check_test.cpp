// The bounds of a running stream's changes, on a 720p60 stream at variable
// rate whose start order allows at most 1920x1080: each refused case names
// the field and leaves the settings as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ClientBusinessHandler/EncoderChangeCheck.h"
#include "GSM_GS.pb.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "zeb_indexer.pb.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace nux = NUX::PROTOCOLS;
namespace q9 = Q9::PROTOCOLS;

// The baseline that the cases below alter one aspect at a time. Its rates are ordered, minimum
// 1000, rate 4000, maximum 8000, and several cases depend on breaking just one of those relations,
// so changing a number here can change which field a case reports.
nux::MediaSettings Running() {
  nux::MediaSettings s;
  s.set_image_width(1280);
  s.set_image_height(720);
  s.set_max_width(1920);
  s.set_max_height(1080);
  s.set_video_fps(60);
  s.set_video_bit_rate(4000);
  s.set_video_max_bit_rate(8000);
  s.set_video_min_bit_rate(1000);
  s.set_bitrate_ctl(nux::VBR);
  return s;
}

// Only the maximum size is filled in, as that is all the ceiling is taken from in these tests.
zg::PictureCeiling OrderCeiling() {
  nux::GSMStartGame order;
  order.mutable_streaming_encode()->mutable_video_encode_stably()->set_max_width(1920);
  order.mutable_streaming_encode()->mutable_video_encode_stably()->set_max_height(1080);
  return zg::CeilingOf(order);
}

// For example, Minus(-1280) becomes 4294966016, so a negative width fails as a huge one.
std::uint32_t Minus(int value) { return static_cast<std::uint32_t>(value); }  // a peer's negative number

TEST(EncoderChangeCheck, TheCeilingIsTheOrdersMaximumWithinTheBounds) {
  EXPECT_EQ(OrderCeiling().width, 1920u);
  EXPECT_EQ(OrderCeiling().height, 1080u);
  // An order that names no maximum gets the outer bound of 7680x4320, not a ceiling of zero.
  const zg::PictureCeiling none = zg::CeilingOf(nux::GSMStartGame());
  EXPECT_EQ(none.width, 7680u);
  EXPECT_EQ(none.height, 4320u);
  nux::GSMStartGame huge;
  // A maximum above the outer bound is cut down to it and not refused, so an oversized order
  // cannot widen what a peer may ask for.
  huge.mutable_streaming_encode()->mutable_video_encode_stably()->set_max_width(100000);
  EXPECT_EQ(zg::CeilingOf(huge).width, 7680u);
}

TEST(EncoderChangeCheck, AnEncoderChangeOutsideTheBoundsIsRefusedWholeAndNamed) {
  struct Case {
    std::string field;
    std::function<void(q9::ModifyVideoEnc&)> change;
  };
  // Only the first fault is named: with 16384 for both sides it is the width. Rates are judged
  // after the change is laid over the running settings, so a rate of 9000 is reported against the
  // maximum, because the running 8000 has become too low for it. In the same way a minimum of 5000
  // is refused because it exceeds the running rate of 4000, though it is still under the maximum.
  const Case cases[] = {
      {"image_width", [](auto& c) { c.set_image_width(16384), c.set_image_height(16384); }},
      {"image_width", [](auto& c) { c.set_image_width(2560), c.set_image_height(1080); }},  // above the order's
      {"image_height", [](auto& c) { c.set_image_width(1280), c.set_image_height(0); }},
      {"image_width", [](auto& c) { c.set_image_width(Minus(-1280)), c.set_image_height(720); }},
      {"video_fps", [](auto& c) { c.set_video_fps(1000000); }},
      {"video_fps", [](auto& c) { c.set_video_fps(0); }},
      {"video_bit_rate", [](auto& c) { c.set_video_bit_rate(2147483647); }},
      {"video_bit_rate", [](auto& c) { c.set_video_bit_rate(9); }},
      {"video_max_bit_rate", [](auto& c) { c.set_video_bit_rate(9000); }},  // above the running maximum
      {"video_max_bit_rate", [](auto& c) { c.set_video_max_bit_rate(0); }},  // variable rate needs one
      {"video_min_bit_rate", [](auto& c) { c.set_video_min_bit_rate(5000); }},
      // A valid size does not carry a bad rate through.
      {"video_fps", [](auto& c) { c.set_image_width(1920), c.set_image_height(1080), c.set_video_fps(241); }},
  };
  for (const Case& c : cases) {
    q9::ModifyVideoEnc change;
    c.change(change);
    // Each case starts from a new copy, so one case cannot hide damage done by another.
    nux::MediaSettings settings = Running();
    const zg::EncoderChangeOutcome outcome = zg::ApplyEncoderChange(change, OrderCeiling(), settings);
    ASSERT_TRUE(outcome.fault.has_value()) << c.field;
    EXPECT_EQ(outcome.fault->field, c.field);
    EXPECT_FALSE(outcome.changed);
    // Comparing the serialized form covers every field at once, including those the change did not
    // name.
    EXPECT_EQ(settings.SerializeAsString(), Running().SerializeAsString()) << c.field;
  }
}

TEST(EncoderChangeCheck, AnEncoderChangeWithinTheBoundsAppliesWhatItNames) {
  nux::MediaSettings settings = Running();
  q9::ModifyVideoEnc same;
  same.set_video_fps(60);
  same.set_video_bit_rate(4000);
  // Naming a field with the value it already has is not a change, and it is no fault either.
  EXPECT_FALSE(zg::ApplyEncoderChange(same, OrderCeiling(), settings).changed);

  // The engine's estimate sets the rate and its maximum; a lone width keeps the size.
  q9::ModifyVideoEnc change;
  // Rate and maximum may be equal, and both stay above the running minimum of 1000, which the
  // change leaves alone. Had only the maximum been lowered to 3000, it would have ended up below
  // the running rate of 4000.
  change.set_video_bit_rate(3000);
  change.set_video_max_bit_rate(3000);
  change.set_image_width(640);
  const zg::EncoderChangeOutcome outcome = zg::ApplyEncoderChange(change, OrderCeiling(), settings);
  EXPECT_FALSE(outcome.fault.has_value());
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(settings.video_bit_rate(), 3000u);
  EXPECT_EQ(settings.video_max_bit_rate(), 3000u);
  // The width of 640 came without a height, so it is ignored without a fault while the rates in
  // the same message still apply.
  EXPECT_EQ(settings.image_width(), 1280u);
  EXPECT_EQ(settings.video_min_bit_rate(), 1000u);
}

TEST(EncoderChangeCheck, StreamUpdatesAndStreamingRequestsTakeTheSameBounds) {
  struct UpdateCase {
    std::string field;  // empty: in bounds
    std::function<void(q9::EncodeSpec&)> spoil;
  };
  // The rates are compared within the message itself: a maximum of 3000 is under the default of
  // 4000, and a minimum of 4001 is one above it. These fields are signed, so -4000 can be set
  // directly.
  const UpdateCase updates[] = {
      {"", [](auto&) {}},
      {"", [](auto& s) { s.clear_reso_width_default(), s.clear_reso_fps_default(); }},  // what it leaves out keeps
      {"encode_spec.reso_width_default", [](auto& s) { s.set_reso_width_default(100000); }},
      {"encode_spec.reso_height_default", [](auto& s) { s.set_reso_height_default(0); }},
      {"encode_spec.reso_fps_default", [](auto& s) { s.set_reso_fps_default(10000); }},
      {"encode_spec.reso_bitrate_default", [](auto& s) { s.set_reso_bitrate_default(2147483647); }},
      {"encode_spec.reso_bitrate_default", [](auto& s) { s.set_reso_bitrate_default(-4000); }},
      {"encode_spec.reso_bitrate_max", [](auto& s) { s.set_reso_bitrate_max(3000); }},
      {"encode_spec.reso_bitrate_min", [](auto& s) { s.set_reso_bitrate_min(4001); }},
  };
  for (const UpdateCase& c : updates) {
    q9::EncodeSpec spec;
    spec.set_enc_format(q9::STREAM_ENC_FORMAT_H264);
    spec.set_reso_width_default(1920);
    spec.set_reso_height_default(1080);
    spec.set_reso_fps_default(30);
    spec.set_reso_bitrate_default(4000);
    spec.set_reso_bitrate_max(8000);
    spec.set_reso_bitrate_min(500);
    c.spoil(spec);
    // The running settings are not passed in, so a field left out has nothing to be compared with
    // and passes.
    const auto fault = zg::CheckStreamUpdate(spec, OrderCeiling());
    EXPECT_EQ(fault.has_value() ? fault->field : "", c.field);
  }

  struct SettingsCase {
    std::string field;
    std::function<void(nux::MediaSettings&)> spoil;
  };
  // A maximum of 0 counts as not given and passes, unlike a zero picture height, frame rate or bit
  // rate in a change. The names carry the path from the enclosing request, down to a nested field
  // such as the QP.
  const SettingsCase requests[] = {
      {"", [](auto&) {}},
      {"", [](auto& s) { s.set_max_width(0), s.set_max_height(0); }},  // the picture's own
      {"media_settings.image_height", [](auto& s) { s.set_image_height(16384); }},
      {"media_settings.video_fps", [](auto& s) { s.set_video_fps(1000000); }},
      {"media_settings.max_width", [](auto& s) { s.set_max_width(65534); }},  // the encoder's textures
      {"media_settings.maxQP.qp_intra", [](auto& s) { s.mutable_maxqp()->set_qp_intra(99); }},
  };
  for (const SettingsCase& c : requests) {
    nux::MediaSettings settings = Running();
    c.spoil(settings);
    const auto fault = zg::CheckStreamingSettings(settings, OrderCeiling());
    EXPECT_EQ(fault.has_value() ? fault->field : "", c.field);
  }
}

TEST(EncoderChangeCheck, OnlyASizeRateOrFrameRateDifferenceIsAChangeInPlace) {
  nux::MediaSettings requested = Running();
  requested.set_image_width(1920);
  requested.set_image_height(1080);
  requested.set_video_bit_rate(6000);
  // The result is the change to apply to the running stream, or nothing when the difference cannot
  // be made in place.
  const auto change = zg::InPlaceChange(Running(), requested);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->image_width(), 1920u);
  EXPECT_EQ(change->video_bit_rate(), 6000u);
  // The frame rate is filled in although it did not differ, so the change carries the full
  // requested values and not just the differences.
  EXPECT_EQ(change->video_fps(), 60u);
  EXPECT_TRUE(zg::InPlaceChange(Running(), Running()).has_value());  // nothing at all
  // The size and rate still differ as before; the format alone turns the answer to nothing, since
  // it is outside what can change in place.
  requested.set_enc_format(q9::STREAM_ENC_FORMAT_H265);
  EXPECT_FALSE(zg::InPlaceChange(Running(), requested).has_value());
}

}  // namespace
